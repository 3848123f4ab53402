// Each record's JSON keys, written down once: a table of key and member per record drives the
// wire records' reading (records.cpp) and the state file's own writer and reader (statejson.cpp).
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <tuple>

#include "deskclient/records.h"

namespace klq::dc {

// A key as a template argument: field<"node", &Change::Node>.
template <size_t N>
struct keyName {
  char s[N]{};
  constexpr keyName(const char (&t)[N]) {
    for (size_t i = 0; i < N; i++) s[i] = t[i];
  }
  constexpr std::string_view view() const { return {s, N - 1}; }
};

enum fieldFlags : unsigned {
  kOmitEmpty = 1,  // left out when it holds its zero value (0, false, "", nothing, no members)
  kRequired = 2,   // reading fails unless the key is there with a value that is not null
};
// A large map written in runs on several threads; c names the map in the state file's pieces.
constexpr unsigned kRuns(char c) { return unsigned(static_cast<unsigned char>(c)) << 8; }

template <keyName K, auto M, unsigned Flags = 0>
struct field {
  static constexpr auto name = K;
  static constexpr std::string_view key = K.view();
  static constexpr auto member = M;
  static constexpr bool omitEmpty = Flags & kOmitEmpty;
  static constexpr bool required = Flags & kRequired;
  static constexpr char runs = char(Flags >> 8);

 private:
  static constexpr auto sepText = [] {
    std::array<char, K.view().size() + 4> a{};
    a[0] = ',';
    a[1] = '"';
    for (size_t i = 0; i < K.view().size(); i++) a[2 + i] = K.view()[i];
    a[a.size() - 2] = '"';
    a[a.size() - 1] = ':';
    return a;
  }();

 public:
  // ,"key": as written before every member but the first; without its comma before the first.
  static constexpr std::string_view sep{sepText.data(), sepText.size()};
};

// recordKeys<T>::fields is the table of T, in the order the keys are written; `what` names the
// record in errors. A record with `quick` is numerous: its readers try the layout its writer
// makes before the general way.
template <class T>
struct recordKeys;

template <class T>
concept described = requires { typename recordKeys<T>::fields; };

// f(field) for every field of T, in order.
template <described T, class F>
constexpr void eachField(F&& f) {
  [&]<class... Fs>(std::tuple<Fs...>*) { (f(Fs{}), ...); }(static_cast<typename recordKeys<T>::fields*>(nullptr));
}
// f(field) in order until one returns true; true when one did.
template <described T, class F>
constexpr bool anyField(F&& f) {
  return [&]<class... Fs>(std::tuple<Fs...>*) {
    return (f(Fs{}) || ...);
  }(static_cast<typename recordKeys<T>::fields*>(nullptr));
}

template <>
struct recordKeys<Change> {
  static constexpr std::string_view what = "change";
  static constexpr bool quick = true;
  using fields = std::tuple<field<"node", &Change::Node>, field<"parent", &Change::Parent>,
                            field<"name", &Change::Name>, field<"dir", &Change::Dir>, field<"size", &Change::Size>,
                            field<"mtime", &Change::MTime>, field<"hash", &Change::Hash>,
                            field<"gone", &Change::Gone>>;
};

template <>
struct recordKeys<Root> {
  static constexpr std::string_view what = "root";
  static constexpr bool quick = false;
  using fields = std::tuple<field<"key", &Root::Key>, field<"section", &Root::Section>, field<"name", &Root::Name>,
                            field<"dir", &Root::Dir>, field<"perm", &Root::Perm>, field<"feed", &Root::Feed>,
                            field<"rev", &Root::Rev>, field<"share", &Root::Share>, field<"link", &Root::Link>,
                            field<"disk", &Root::Disk>, field<"node", &Root::Node>,
                            field<"offline", &Root::Offline>>;
};

// Entry has no keys of its own: they are its field names.
template <>
struct recordKeys<Entry> {
  static constexpr std::string_view what = "entry";
  static constexpr bool quick = false;
  using fields = std::tuple<field<"Key", &Entry::Key>, field<"Name", &Entry::Name>, field<"Dir", &Entry::Dir>,
                            field<"Lazy", &Entry::Lazy>, field<"Size", &Entry::Size>, field<"MTime", &Entry::MTime>,
                            field<"Hash", &Entry::Hash>, field<"Write", &Entry::Write, kOmitEmpty>>;
};

template <>
struct recordKeys<placed> {
  static constexpr std::string_view what = "placed";
  static constexpr bool quick = true;
  using fields = std::tuple<field<"p", &placed::Path>, field<"e", &placed::Ent>>;
};

template <>
struct recordKeys<stamp> {
  static constexpr std::string_view what = "stamp";
  static constexpr bool quick = false;
  using fields = std::tuple<field<"s", &stamp::Size>, field<"t", &stamp::MTime>>;
};

template <>
struct recordKeys<upload> {
  static constexpr std::string_view what = "upload";
  static constexpr bool quick = false;
  using fields = std::tuple<field<"id", &upload::ID>, field<"s", &upload::Size>, field<"t", &upload::MTime>,
                            field<"at", &upload::At>, field<"sum", &upload::Sum>>;
};

template <>
struct recordKeys<trashed> {
  static constexpr std::string_view what = "deletion";
  static constexpr bool quick = false;
  using fields = std::tuple<field<"at", &trashed::At>, field<"n", &trashed::Files>>;
};

}  // namespace klq::dc
