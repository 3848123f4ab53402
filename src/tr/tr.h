// The message catalog. Every text a person sees is written in Russian, and that Russian text is the
// key under which its translation is found. Lookup order: Russian current -> the key itself; the
// current language's text; the English text; the key. Log lines are never translated.
//
// All functions may be called from any thread. The catalogs are compiled into the program and
// loaded once, on first use.
#pragma once

#include <array>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/format.h"

namespace klq::tr {

class Catalog;

// One language. Languages never change after loading.
struct Lang {
  std::string Code;  // as in the file name: "ru", "en", "uz-Cyrl", "zh-Hans"
  std::string Name;  // the language's name in that language, for the language menu
  bool RTL = false;
  std::string decimal;                                   // decimal separator; may be empty
  std::map<std::string, std::string, std::less<>> texts;  // Russian key -> text; empty for Russian
};

// An error whose message is its Russian key looked up in the language current when it is read.
class text final : public base::ErrorValue {
 public:
  explicit text(std::string key, const Catalog* catalog = nullptr) : ru(std::move(key)), catalog_(catalog) {}
  std::string Message() const override;

  const std::string ru;

 private:
  const Catalog* catalog_;  // nullptr: the program's catalog
};

// The key's text in the current language, without formatting.
std::string T(std::string_view key);

// The key's text formatted with the values (base::Sprintf verbs). Formatting always runs, so "%%"
// in a text becomes "%" also without values.
std::string FArgs(std::string_view key, std::span<const base::FmtArg> values);
template <class... Args>
std::string F(std::string_view key, const Args&... values) {
  const std::array<base::FmtArg, sizeof...(Args)> a{base::FmtArg(values)...};
  return tr::FArgs(key, a);
}

// An error with the key's text formatted in the language current now; %w keeps its error as a cause.
base::Error ErrorfArgs(std::string_view key, std::span<const base::FmtArg> values);
template <class... Args>
base::Error Errorf(std::string_view key, const Args&... values) {
  const std::array<base::FmtArg, sizeof...(Args)> a{base::FmtArg(values)...};
  return tr::ErrorfArgs(key, a);  // qualified: base::ErrorfArgs is found by ADL too
}

// An error of the kind `text`: its message follows the current language. Every call makes a new
// identity, so sentinels are made once by their owners.
base::Error Error(std::string key);

// Makes the language with that code current; false (and nothing changes) for an unknown code.
bool Set(std::string_view code);

// The code of the first registered language named by a list of Windows language tags
// ("uz-Cyrl-UZ", "zh_TW", ...); "en" when none is.
std::string Match(const std::vector<std::string>& tags);

const Lang& Current();
bool RTL();
// The current decimal separator, "." when the language has none.
std::string Decimal();
// All languages in menu order (by the UTF-8 bytes of Name), holding only Code, Name and RTL.
std::vector<Lang> List();

}  // namespace klq::tr
