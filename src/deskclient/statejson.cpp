// The state file's JSON, written and read directly: the state holds a record for every placed
// item and every mirrored node, so a document tree in between would cost more than the state.
// The keys come from the records' tables (recordkeys.h, and the state's own below).
#include <atomic>
#include <map>
#include <optional>
#include <type_traits>
#include <vector>

#include "base/jsonreader.h"
#include "base/jsonwriter.h"
#include "base/parallel.h"
#include "deskclient/internal.h"
#include "deskclient/recordkeys.h"

namespace klq::dc {

using base::parallel;

template <>
struct recordKeys<lazyDir> {
  static constexpr std::string_view what = "listed folder";
  static constexpr bool quick = false;
  using fields = std::tuple<field<"rev", &lazyDir::Rev, kOmitEmpty>, field<"at", &lazyDir::At>,
                            field<"open", &lazyDir::Opened, kOmitEmpty>, field<"zz", &lazyDir::Asleep, kOmitEmpty>,
                            field<"kids", &lazyDir::Kids>>;
};

template <>
struct recordKeys<lazyTree> {
  static constexpr std::string_view what = "on-demand root";
  static constexpr bool quick = false;
  using fields = std::tuple<field<"dirs", &lazyTree::Dirs>, field<"file", &lazyTree::File, kOmitEmpty>,
                            field<"at", &lazyTree::At, kOmitEmpty>>;
};

template <>
struct recordKeys<feedTree> {
  static constexpr std::string_view what = "feed root";
  static constexpr bool quick = false;
  using fields = std::tuple<field<"cursor", &feedTree::Cursor>, field<"rev", &feedTree::Rev>,
                            field<"nodes", &feedTree::Nodes, kRuns('n')>>;
};

template <>
struct recordKeys<state> {
  static constexpr std::string_view what = "state";
  static constexpr bool quick = false;
  using fields = std::tuple<field<"gen", &state::Gen, kOmitEmpty>, field<"roots", &state::Roots, kRequired>,
                            field<"feeds", &state::Feeds>, field<"lazy", &state::Lazy>,
                            field<"placed", &state::Placed, kRuns('p')>, field<"primed", &state::Primed, kOmitEmpty>,
                            field<"asked", &state::Asked, kOmitEmpty>, field<"keep", &state::Keep, kOmitEmpty>,
                            field<"sent", &state::Sent, kOmitEmpty>, field<"giving", &state::Giving, kOmitEmpty>,
                            field<"ups", &state::Ups, kOmitEmpty>, field<"trashed", &state::Trashed, kOmitEmpty>>;
};

template <>
struct recordKeys<loadRecord> {
  static constexpr std::string_view what = "journal line";
  static constexpr bool quick = false;
  using fields = std::tuple<field<"root", &loadRecord::Root>, field<"at", &loadRecord::At>,
                            field<"dir", &loadRecord::Dir>, field<"key", &loadRecord::Key>,
                            field<"new", &loadRecord::New, kOmitEmpty>>;
};

namespace {

using base::JsonReader;

template <class T>
struct isMap : std::false_type {};
template <class V>
struct isMap<std::map<std::string, V>> : std::true_type {};
template <class V>
struct isMap<base::recordMap<V>> : std::true_type {};

template <class T>
struct isRecordMap : std::false_type {};
template <class V>
struct isRecordMap<base::recordMap<V>> : std::true_type {};

template <class T>
bool isZero(const T& v) {
  if constexpr (std::is_same_v<T, bool>)
    return !v;
  else if constexpr (std::is_same_v<T, int64_t>)
    return v == 0;
  else if constexpr (std::is_same_v<T, ContentHash>)
    return v.empty();
  else if constexpr (requires { v.has_value(); })
    return !v.has_value();
  else
    return v.empty();
}

// --- writing ---

// Where the text goes. With pieces, a large map's members go into runs that jobs write later;
// mapKey is the key of the member being written of the nearest enclosing map (the feed root of a
// feed's nodes).
struct sink {
  std::string& o;
  std::vector<statePiece>* pieces = nullptr;
  std::string_view mapKey;
};

template <class T>
void write(sink& s, const T& v);

void writeHash(std::string& o, const ContentHash& h) {
  if (!h.digest()) return base::AppendJsonString(o, h.str());  // empty, or a text of the server's own
  o += '"';
  h.appendTo(o);
  o += '"';
}

template <class M>
void writeMembers(sink& s, const M& m) {
  s.o += '{';
  bool first = true;
  std::string_view outer = s.mapKey;
  for (auto& [k, v] : m) {
    if (!first) s.o += ',';
    first = false;
    base::AppendJsonString(s.o, k);
    s.o += ':';
    s.mapKey = k;
    write(s, v);
  }
  s.mapKey = outer;
  s.o += '}';
}

// A large map: with pieces, its members go into runs, each a range of the map's positions, every
// member with a comma before it; the first member is written here, so that any run may come out
// empty.
template <class V>
void writeRuns(sink& s, const base::recordMap<V>& m, char map) {
  constexpr size_t kPer = 1 << 14;  // members per run: a few MB of text
  if (!s.pieces || m.size() < 2 * kPer) return writeMembers(s, m);
  const auto first = m.begin();
  s.o += '{';
  base::AppendJsonString(s.o, first->first);
  s.o += ':';
  write(s, first->second);
  s.pieces->push_back(statePiece{std::move(s.o), 0, {}, {}});
  s.o.clear();
  // The runs read the map as it is now, also once the state is unlocked and changing again.
  auto view = m.freeze();
  size_t span = m.span(), runs = (m.size() + kPer - 1) / kPer;
  for (size_t r = 0; r < runs; r++) {
    size_t from = span * r / runs, to = span * (r + 1) / runs;
    s.pieces->push_back(
        statePiece{{}, map, std::string(s.mapKey), [view, at = first.position(), from, to](std::string& text) {
                     sink run{text, nullptr, {}};
                     view->each(from, to, [&](size_t pos, const auto& kv) {
                       if (pos == at) return;
                       text += ',';
                       base::AppendJsonString(text, kv.first);
                       text += ':';
                       write(run, kv.second);
                     });
                   }});
  }
  s.o += '}';
}

template <described T>
void writeRecord(sink& s, const T& x) {
  s.o += '{';
  bool first = true;
  eachField<T>([&](auto fld) {
    using F = decltype(fld);
    const auto& v = x.*F::member;
    if constexpr (F::omitEmpty)
      if (isZero(v)) return;
    s.o.append(first ? F::sep.substr(1) : F::sep);
    first = false;
    if constexpr (F::runs != 0)
      writeRuns(s, v, F::runs);
    else if constexpr (requires { v.has_value(); })
      write(s, *v);
    else
      write(s, v);
  });
  s.o += '}';
}

template <class T>
void write(sink& s, const T& v) {
  if constexpr (std::is_same_v<T, std::string>)
    base::AppendJsonString(s.o, v);
  else if constexpr (std::is_same_v<T, bool>)
    base::AppendJsonBool(s.o, v);
  else if constexpr (std::is_same_v<T, int64_t>)
    base::AppendJsonInt(s.o, v);
  else if constexpr (std::is_same_v<T, ContentHash>)
    writeHash(s.o, v);
  else if constexpr (described<T>)
    writeRecord(s, v);
  else if constexpr (isMap<T>::value)
    writeMembers(s, v);
  else {  // a list
    s.o += '[';
    for (size_t i = 0; i < v.size(); i++) {
      if (i) s.o += ',';
      write(s, v[i]);
    }
    s.o += ']';
  }
}

// --- reading ---
// Every read returns false on malformed input; values of the wrong kind are malformed too, except
// null, which reads as the zero value.

template <class T>
bool read(JsonReader& r, T& v);

bool readHash(JsonReader& r, ContentHash& out) {
  std::string_view v;
  std::string scratch;
  if (!r.StringView(v, scratch)) return false;
  out = ContentHash(v);
  return true;
}

// A large object read in runs on several threads into maps of their own, then merged.
template <class V>
bool readRuns(JsonReader& r, base::recordMap<V>& out) {
  std::vector<std::string_view> runs;
  if (!r.ObjectRuns(4 << 20, runs)) return false;
  std::vector<base::recordMap<V>> parts(runs.size());
  std::atomic<bool> ok{true};
  parallel(runs.size(), [&](size_t i) {
    JsonReader x(runs[i]);
    if (!x.MemberList([&](std::string_view k) {
          auto [it, _] = parts[i].try_emplace(k);
          return read(x, it->second);
        }))
      ok = false;
  });
  if (!ok) return false;
  size_t total = out.size();
  for (auto& p : parts) total += p.size();
  out.reserve(total);
  for (auto& p : parts) out.absorb(std::move(p));
  return true;
}

// --- the layout the writer makes, read without the general steps: no white space, keys in their
// order. A record that does not fit is read again from its start the general way. ---

template <class T>
bool quick(JsonReader& r, T& v);

template <described T>
bool quickFields(JsonReader& r, T& x) {
  if (!r.Exact("{")) return false;
  bool first = true;
  bool ok = !anyField<T>([&](auto fld) {
    using F = decltype(fld);
    std::string_view sep = first ? F::sep.substr(1) : F::sep;
    if constexpr (F::omitEmpty) {
      static_assert(!std::is_same_v<F, std::tuple_element_t<0, typename recordKeys<T>::fields>>,
                    "the first key of a quick record is always written");
      if (!r.Exact(sep)) return false;
    } else {
      if (!r.Exact(sep)) return true;
    }
    first = false;
    return !quick(r, x.*F::member);
  });
  return ok && r.Exact("}");
}

template <class T>
bool quick(JsonReader& r, T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return r.Quick(v);
  } else if constexpr (std::is_same_v<T, ContentHash>) {
    std::string_view a = r.Ahead(66);
    if (a.size() == 66 && a[0] == '"' && a[65] == '"') {
      v = ContentHash(a.substr(1, 64));
      if (v.digest()) {
        r.Advance(66);
        return true;
      }
    }
    return readHash(r, v);
  } else if constexpr (described<T>) {
    return quickFields(r, v);
  } else {
    return read(r, v);
  }
}

template <described T>
bool readRecord(JsonReader& r, T& x) {
  if constexpr (recordKeys<T>::quick) {
    const char* at = r.Mark();
    if (quickFields(r, x)) return true;
    r.Rewind(at);
    x = T{};
  }
  unsigned seen = 0, want = 0;
  unsigned bit = 1;
  eachField<T>([&](auto fld) {
    if (decltype(fld)::required) want |= bit;
    bit <<= 1;
  });
  bool ok = r.Object([&](std::string_view k) {
    unsigned b = 1;
    bool ok = true;
    bool known = anyField<T>([&](auto fld) {
      using F = decltype(fld);
      if (k != F::key) return b <<= 1, false;
      if constexpr (F::required) {
        if (r.Null()) return true;
        seen |= b;
      }
      ok = read(r, x.*F::member);
      return true;
    });
    return known ? ok : r.Skip();
  });
  return ok && (seen & want) == want;
}

template <class T>
bool read(JsonReader& r, T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return r.String(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    return r.Bool(v);
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return r.Integer(v);
  } else if constexpr (std::is_same_v<T, ContentHash>) {
    return readHash(r, v);
  } else if constexpr (described<T>) {
    return readRecord(r, v);
  } else if constexpr (isRecordMap<T>::value) {
    return readRuns(r, v);
  } else if constexpr (isMap<T>::value) {
    return r.Object([&](std::string_view k) { return read(r, v[std::string(k)]); });
  } else if constexpr (requires { v.emplace(); }) {  // optional
    if (r.Null()) return v.reset(), true;
    return read(r, v.emplace());
  } else {  // a list
    return r.Array([&] { return read(r, v.emplace_back()); });
  }
}

// The state's JSON; with pieces, the text so far goes there before each large map's runs.
std::string encodeInto(const state& st, std::vector<statePiece>* pieces) {
  std::string o;
  // A placed item and a node take about 250 bytes each.
  size_t nodes = 0;
  for (auto& [_, f] : st.Feeds) nodes += f.Nodes.size();
  if (!pieces) o.reserve(4096 + 300 * (st.Placed.size() + nodes));
  sink s{o, pieces, {}};
  write(s, st);
  return o;
}

// Members "key": value of one run, as a job wrote them.
template <class V>
bool readRun(std::string_view run, base::recordMap<V>& out) {
  size_t at = 0;
  while (at < run.size() && (run[at] == ' ' || run[at] == '\n' || run[at] == '\r' || run[at] == '\t')) at++;
  if (at < run.size() && run[at] == ',') at++;
  JsonReader x(run.substr(at));
  return x.MemberList([&](std::string_view k) {
    auto [it, _] = out.try_emplace(k);
    return read(x, it->second);
  });
}

}  // namespace

std::string encodeState(const state& st) { return encodeInto(st, nullptr); }

std::vector<statePiece> stateRuns(const state& st) {
  std::vector<statePiece> pieces;
  std::string tail = encodeInto(st, &pieces);
  pieces.push_back(statePiece{std::move(tail), 0, {}, {}});
  return pieces;
}

bool decodeNodes(std::string_view run, nodeMap& out) { return readRun(run, out); }

bool decodePlaced(std::string_view run, placedMap& out) { return readRun(run, out); }

bool decodeState(std::string_view text, state& st) {
  st = state{};
  JsonReader r(text);
  if (r.Next() != JsonReader::Kind::Object || !read(r, st) || !r.End()) {
    st = state{};
    return false;
  }
  return true;
}

std::string encodeLoad(const loadRecord& rec) {
  std::string o;
  sink s{o, nullptr, {}};
  write(s, rec);
  return o;
}

bool decodeLoad(std::string_view text, loadRecord& rec) {
  rec = loadRecord{};
  JsonReader r(text);
  return r.Next() == JsonReader::Kind::Object && read(r, rec) && r.End();
}

}  // namespace klq::dc
