// The state file's JSON, written and read directly: the state holds a record for every placed
// item and every mirrored node, so a document tree in between would cost more than the state.
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "deskclient/engine.h"
#include "deskclient/parallel.h"

namespace klq::dc {

namespace {

// --- writing ---

void str(std::string& o, std::string_view s) {
  o += '"';
  size_t run = 0;
  for (size_t i = 0; i < s.size(); i++) {
    unsigned char c = s[i];
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    o.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': o += "\\\""; break;
      case '\\': o += "\\\\"; break;
      case '\n': o += "\\n"; break;
      case '\r': o += "\\r"; break;
      case '\t': o += "\\t"; break;
      default: {
        static const char hex[] = "0123456789abcdef";
        o += "\\u00";
        o += hex[c >> 4];
        o += hex[c & 15];
      }
    }
  }
  o.append(s.data() + run, s.size() - run);
  o += '"';
}

void hashStr(std::string& o, const ContentHash& h) {
  if (!h.digest()) return str(o, h.str());  // empty, or a text of the server's own
  o += '"';
  h.appendTo(o);
  o += '"';
}

void num(std::string& o, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  o.append(buf, r.ptr);
}

void boolean(std::string& o, bool b) { o += b ? "true" : "false"; }

// Writes "key": with a comma before every member but the first.
struct obj {
  std::string& o;
  bool first = true;
  explicit obj(std::string& out) : o(out) { o += '{'; }
  ~obj() { o += '}'; }
  std::string& key(std::string_view k) {
    if (!first) o += ',';
    first = false;
    o += '"';
    o += k;  // keys are our own fixed names or go through str
    o += "\":";
    return o;
  }
  std::string& rawKey(std::string_view k) {
    if (!first) o += ',';
    first = false;
    str(o, k);
    o += ':';
    return o;
  }
};

void change(std::string& o, const Change& c) {
  obj j(o);
  str(j.key("node"), c.Node);
  str(j.key("parent"), c.Parent);
  str(j.key("name"), c.Name);
  boolean(j.key("dir"), c.Dir);
  num(j.key("size"), c.Size);
  num(j.key("mtime"), c.MTime);
  hashStr(j.key("hash"), c.Hash);
  boolean(j.key("gone"), c.Gone);
}

void root(std::string& o, const Root& r) {
  obj j(o);
  str(j.key("key"), r.Key);
  str(j.key("section"), r.Section);
  str(j.key("name"), r.Name);
  boolean(j.key("dir"), r.Dir);
  str(j.key("perm"), r.Perm);
  boolean(j.key("feed"), r.Feed);
  str(j.key("rev"), r.Rev);
  str(j.key("share"), r.Share);
  str(j.key("link"), r.Link);
  str(j.key("disk"), r.Disk);
  str(j.key("node"), r.Node);
  boolean(j.key("offline"), r.Offline);
}

void entry(std::string& o, const Entry& e) {
  obj j(o);
  str(j.key("Key"), e.Key);
  str(j.key("Name"), e.Name);
  boolean(j.key("Dir"), e.Dir);
  boolean(j.key("Lazy"), e.Lazy);
  num(j.key("Size"), e.Size);
  num(j.key("MTime"), e.MTime);
  hashStr(j.key("Hash"), e.Hash);
  if (e.Write) boolean(j.key("Write"), true);
}

void placedRec(std::string& o, const placed& p) {
  obj j(o);
  str(j.key("p"), p.Path);
  entry(j.key("e"), p.Ent);
}

void dir(std::string& o, const lazyDir& d) {
  obj j(o);
  if (!d.Rev.empty()) str(j.key("rev"), d.Rev);
  num(j.key("at"), d.At);
  if (d.Opened) num(j.key("open"), d.Opened);
  if (d.Asleep) boolean(j.key("zz"), true);
  j.key("kids") += '[';
  for (size_t i = 0; i < d.Kids.size(); i++) {
    if (i) o += ',';
    change(o, d.Kids[i]);
  }
  o += ']';
}

template <class M, class F>
void mapOf(std::string& o, const M& m, F&& f) {
  obj j(o);
  for (auto& [k, v] : m) f(j.rawKey(k), v);
}

// A large map: with pieces, its members go into runs that jobs write later, each run a range of
// the map's positions, every member with a comma before it; the first member is written here, so
// that any run may come out empty.
template <class M, class F>
void bigMapOf(std::string& o, const M& m, F& f, char map, const std::string& root,
              std::vector<statePiece>* pieces) {
  constexpr size_t kPer = 1 << 14;  // members per run: a few MB of text
  if (!pieces || m.size() < 2 * kPer) return mapOf(o, m, f);
  const auto first = m.begin();
  o += '{';
  str(o, first->first);
  o += ':';
  f(o, first->second);
  pieces->push_back(statePiece{std::move(o), 0, {}, {}});
  o.clear();
  // The runs read the map as it is now, also once the state is unlocked and changing again.
  auto view = m.freeze();
  size_t span = m.span(), runs = (m.size() + kPer - 1) / kPer;
  for (size_t r = 0; r < runs; r++) {
    size_t from = span * r / runs, to = span * (r + 1) / runs;
    pieces->push_back(statePiece{{}, map, root, [view, &f, at = first.position(), from, to](std::string& s) {
                                   view->each(from, to, [&](size_t pos, const auto& kv) {
                                     if (pos == at) return;
                                     s += ',';
                                     str(s, kv.first);
                                     s += ':';
                                     f(s, kv.second);
                                   });
                                 }});
  }
  o += '}';
}

void bools(std::string& o, const std::map<std::string, bool>& m) {
  mapOf(o, m, [](std::string& o, bool b) { boolean(o, b); });
}

// --- reading ---

// A reader over one JSON text. Every method returns false on malformed input; values of the
// wrong kind are malformed too, except null, which reads as the zero value.
class reader {
 public:
  explicit reader(std::string_view s) : p_(s.data()), e_(s.data() + s.size()) {}

  bool end() {
    ws();
    return p_ == e_;
  }

  bool isNull() {
    ws();
    if (e_ - p_ >= 4 && std::memcmp(p_, "null", 4) == 0) {
      p_ += 4;
      return true;
    }
    return false;
  }

  // Calls f(key) for every member; f reads the member's value and returns false to fail.
  template <class F>
  bool object(F&& f) {
    if (isNull()) return true;
    if (!lit('{')) return false;
    ws();
    if (p_ < e_ && *p_ == '}') return ++p_, true;
    while (true) {
      ws();
      std::string_view k;
      if (!key(k)) return false;
      ws();
      if (!lit(':')) return false;
      if (!f(k)) return false;
      ws();
      if (p_ < e_ && *p_ == ',') {
        ++p_;
        continue;
      }
      return lit('}');
    }
  }

  template <class F>
  bool array(F&& f) {
    if (isNull()) return true;
    if (!lit('[')) return false;
    ws();
    if (p_ < e_ && *p_ == ']') return ++p_, true;
    while (true) {
      if (!f()) return false;
      ws();
      if (p_ < e_ && *p_ == ',') {
        ++p_;
        continue;
      }
      return lit(']');
    }
  }

  bool string(std::string& out) {
    if (isNull()) return out.clear(), true;
    if (!lit('"')) return false;
    const char* s = p_;
    while (p_ < e_ && *p_ != '"' && *p_ != '\\') ++p_;
    if (p_ >= e_) return false;
    out.assign(s, p_);
    if (*p_ == '"') return ++p_, true;
    return escaped(out);
  }

  bool hash(ContentHash& out) {
    if (isNull()) return out = {}, true;
    if (!lit('"')) return false;
    const char* s = p_;
    while (p_ < e_ && *p_ != '"' && *p_ != '\\') ++p_;
    if (p_ >= e_) return false;
    if (*p_ == '"') {
      out = ContentHash(std::string_view(s, size_t(p_ - s)));
      return ++p_, true;
    }
    std::string t(s, p_);
    if (!escaped(t)) return false;
    out = t;
    return true;
  }

  bool integer(int64_t& v) {
    if (isNull()) return v = 0, true;
    ws();
    auto r = std::from_chars(p_, e_, v);
    if (r.ec != std::errc() || r.ptr == p_) return false;
    if (r.ptr < e_ && (*r.ptr == '.' || *r.ptr == 'e' || *r.ptr == 'E')) {
      std::string t(p_, std::min<size_t>(e_ - p_, 64));
      char* end = nullptr;
      double d = std::strtod(t.c_str(), &end);
      p_ += end - t.c_str();
      v = int64_t(d);
      return true;
    }
    p_ = r.ptr;
    return true;
  }

  bool boolean(bool& b) {
    if (isNull()) return b = false, true;
    ws();
    if (e_ - p_ >= 4 && std::memcmp(p_, "true", 4) == 0) return p_ += 4, b = true, true;
    if (e_ - p_ >= 5 && std::memcmp(p_, "false", 5) == 0) return p_ += 5, b = false, true;
    return false;
  }

  // Skips any value.
  bool skip(int depth = 0) {
    if (depth > 512) return false;
    ws();
    if (p_ >= e_) return false;
    switch (*p_) {
      case '{': return object([&](std::string_view) { return skip(depth + 1); });
      case '[': return array([&] { return skip(depth + 1); });
      case '"': {
        std::string t;
        return string(t);
      }
      case 't':
      case 'f': {
        bool b;
        return boolean(b);
      }
      case 'n': return isNull();
      default: {
        ws();
        const char* s = p_;
        while (p_ < e_ && (std::strchr("+-.eE", *p_) || (*p_ >= '0' && *p_ <= '9'))) ++p_;
        return p_ > s;
      }
    }
  }

  bool isObject() {
    ws();
    return p_ < e_ && *p_ == '{';
  }

  // --- the layout this writer makes, read without the general steps: no white space, keys in
  // their order. A value that does not fit is read again from its start the general way. ---

  // Steps over exactly these bytes.
  bool exact(std::string_view s) {
    if (size_t(e_ - p_) < s.size() || std::memcmp(p_, s.data(), s.size()) != 0) return false;
    p_ += s.size();
    return true;
  }
  const char* mark() const { return p_; }
  void rewind(const char* at) { p_ = at; }
  // A string without escapes; anything else goes the general way.
  bool quick(std::string& out) {
    if (p_ < e_ && *p_ == '"') {
      const char* s = p_ + 1;
      auto* q = static_cast<const char*>(std::memchr(s, '"', size_t(e_ - s)));
      if (q && !std::memchr(s, '\\', size_t(q - s))) {
        out.assign(s, q);
        p_ = q + 1;
        return true;
      }
    }
    return string(out);
  }
  bool quick(ContentHash& out) {
    if (e_ - p_ >= 66 && p_[0] == '"' && p_[65] == '"') {
      out = ContentHash(std::string_view(p_ + 1, 64));
      if (out.digest()) {
        p_ += 66;
        return true;
      }
    }
    return hash(out);
  }

  // Steps over an object and gives its members in runs of about `target` bytes, each the text of
  // whole members separated by commas. The members themselves are checked when the runs are read.
  bool objectRuns(size_t target, std::vector<std::string_view>& runs) {
    if (isNull()) return true;
    if (!lit('{')) return false;
    const char* s = p_;
    int depth = 1;
    while (p_ < e_) {
      char c = *p_;
      if (c == '"') {
        for (++p_; p_ < e_ && *p_ != '"'; ++p_)
          if (*p_ == '\\') ++p_;
        if (p_ >= e_) return false;
      } else if (c == '{' || c == '[') {
        depth++;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) {
          runs.emplace_back(s, p_ - s);
          ++p_;
          return true;
        }
      } else if (c == ',' && depth == 1 && size_t(p_ - s) >= target) {
        runs.emplace_back(s, p_ - s);
        s = p_ + 1;
      }
      ++p_;
    }
    return false;
  }

  // Members "key": value separated by commas, up to the end of the text (a run of objectRuns).
  template <class F>
  bool memberList(F&& f) {
    ws();
    if (p_ == e_) return true;
    while (true) {
      ws();
      std::string_view k;
      if (!key(k)) return false;
      if (!lit(':')) return false;
      if (!f(k)) return false;
      ws();
      if (p_ == e_) return true;
      if (!lit(',')) return false;
    }
  }

 private:
  void ws() {
    while (p_ < e_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool lit(char c) {
    ws();
    if (p_ < e_ && *p_ == c) return ++p_, true;
    return false;
  }
  bool key(std::string_view& k) {
    if (p_ >= e_ || *p_ != '"') return false;
    const char* s = ++p_;
    while (p_ < e_ && *p_ != '"' && *p_ != '\\') ++p_;
    if (p_ >= e_) return false;
    if (*p_ == '"') {
      k = std::string_view(s, p_ - s);
      ++p_;
      return true;
    }
    keyBuf_.assign(s, p_);
    if (!escaped(keyBuf_)) return false;
    k = keyBuf_;
    return true;
  }
  bool hex4(uint32_t& v) {
    if (e_ - p_ < 4) return false;
    v = 0;
    for (int i = 0; i < 4; i++) {
      char c = *p_++;
      v <<= 4;
      if (c >= '0' && c <= '9') v |= c - '0';
      else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
      else return false;
    }
    return true;
  }
  static void utf8(std::string& o, uint32_t cp) {
    if (cp < 0x80) {
      o += char(cp);
    } else if (cp < 0x800) {
      o += char(0xC0 | (cp >> 6));
      o += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      o += char(0xE0 | (cp >> 12));
      o += char(0x80 | ((cp >> 6) & 0x3F));
      o += char(0x80 | (cp & 0x3F));
    } else {
      o += char(0xF0 | (cp >> 18));
      o += char(0x80 | ((cp >> 12) & 0x3F));
      o += char(0x80 | ((cp >> 6) & 0x3F));
      o += char(0x80 | (cp & 0x3F));
    }
  }
  // Continues a string at a backslash, appending to out, through the closing quote.
  bool escaped(std::string& out) {
    while (p_ < e_) {
      char c = *p_++;
      if (c == '"') return true;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (p_ >= e_) return false;
      char x = *p_++;
      switch (x) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t cp;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp < 0xDC00 && e_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
            const char* back = p_;
            p_ += 2;
            uint32_t lo;
            if (hex4(lo) && lo >= 0xDC00 && lo < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              p_ = back;
              cp = 0xFFFD;
            }
          } else if (cp >= 0xD800 && cp < 0xE000) {
            cp = 0xFFFD;
          }
          utf8(out, cp);
          break;
        }
        default: return false;
      }
    }
    return false;
  }

  const char* p_;
  const char* e_;
  std::string keyBuf_;
};

// A large object read in runs on several threads into maps of their own, then merged.
template <class M, class F>
bool readBig(reader& r, M& out, F&& value) {
  std::vector<std::string_view> runs;
  if (!r.objectRuns(4 << 20, runs)) return false;
  std::vector<M> parts(runs.size());
  std::atomic<bool> ok{true};
  parallel(runs.size(), [&](size_t i) {
    reader x(runs[i]);
    if (!x.memberList([&](std::string_view k) {
          auto [it, _] = parts[i].try_emplace(k);
          return value(x, it->second);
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

// A node as this writer makes it, else false with the reader where it was.
bool quickChange(reader& r, Change& c) {
  const char* at = r.mark();
  if (r.exact("{\"node\":") && r.quick(c.Node) && r.exact(",\"parent\":") && r.quick(c.Parent) &&
      r.exact(",\"name\":") && r.quick(c.Name) && r.exact(",\"dir\":") && r.boolean(c.Dir) &&
      r.exact(",\"size\":") && r.integer(c.Size) && r.exact(",\"mtime\":") && r.integer(c.MTime) &&
      r.exact(",\"hash\":") && r.quick(c.Hash) && r.exact(",\"gone\":") && r.boolean(c.Gone) && r.exact("}"))
    return true;
  r.rewind(at);
  c = Change{};
  return false;
}

bool readChange(reader& r, Change& c) {
  if (quickChange(r, c)) return true;
  return r.object([&](std::string_view k) {
    if (k == "node") return r.string(c.Node);
    if (k == "parent") return r.string(c.Parent);
    if (k == "name") return r.string(c.Name);
    if (k == "dir") return r.boolean(c.Dir);
    if (k == "size") return r.integer(c.Size);
    if (k == "mtime") return r.integer(c.MTime);
    if (k == "hash") return r.hash(c.Hash);
    if (k == "gone") return r.boolean(c.Gone);
    return r.skip();
  });
}

bool readRoot(reader& r, Root& x) {
  return r.object([&](std::string_view k) {
    if (k == "key") return r.string(x.Key);
    if (k == "section") return r.string(x.Section);
    if (k == "name") return r.string(x.Name);
    if (k == "dir") return r.boolean(x.Dir);
    if (k == "perm") return r.string(x.Perm);
    if (k == "feed") return r.boolean(x.Feed);
    if (k == "rev") return r.string(x.Rev);
    if (k == "share") return r.string(x.Share);
    if (k == "link") return r.string(x.Link);
    if (k == "disk") return r.string(x.Disk);
    if (k == "node") return r.string(x.Node);
    if (k == "offline") return r.boolean(x.Offline);
    return r.skip();
  });
}

bool readEntry(reader& r, Entry& e) {
  return r.object([&](std::string_view k) {
    if (k == "Key") return r.string(e.Key);
    if (k == "Name") return r.string(e.Name);
    if (k == "Dir") return r.boolean(e.Dir);
    if (k == "Lazy") return r.boolean(e.Lazy);
    if (k == "Size") return r.integer(e.Size);
    if (k == "MTime") return r.integer(e.MTime);
    if (k == "Hash") return r.hash(e.Hash);
    if (k == "Write") return r.boolean(e.Write);
    return r.skip();
  });
}

bool quickPlaced(reader& r, placed& p) {
  const char* at = r.mark();
  Entry& e = p.Ent;
  if (r.exact("{\"p\":") && r.quick(p.Path) && r.exact(",\"e\":{\"Key\":") && r.quick(e.Key) &&
      r.exact(",\"Name\":") && r.quick(e.Name) && r.exact(",\"Dir\":") && r.boolean(e.Dir) &&
      r.exact(",\"Lazy\":") && r.boolean(e.Lazy) && r.exact(",\"Size\":") && r.integer(e.Size) &&
      r.exact(",\"MTime\":") && r.integer(e.MTime) && r.exact(",\"Hash\":") && r.quick(e.Hash) &&
      (r.exact("}}") || (r.exact(",\"Write\":true}}") && (e.Write = true))))
    return true;
  r.rewind(at);
  p = placed{};
  return false;
}

bool readPlaced(reader& r, placed& p) {
  if (quickPlaced(r, p)) return true;
  return r.object([&](std::string_view k) {
    if (k == "p") return r.string(p.Path);
    if (k == "e") return readEntry(r, p.Ent);
    return r.skip();
  });
}

bool readDir(reader& r, lazyDir& d) {
  return r.object([&](std::string_view k) {
    if (k == "rev") return r.string(d.Rev);
    if (k == "at") return r.integer(d.At);
    if (k == "open") return r.integer(d.Opened);
    if (k == "zz") return r.boolean(d.Asleep);
    if (k == "kids")
      return r.array([&] {
        d.Kids.emplace_back();
        return readChange(r, d.Kids.back());
      });
    return r.skip();
  });
}

bool readTree(reader& r, lazyTree& t) {
  return r.object([&](std::string_view k) {
    if (k == "dirs")
      return r.object([&](std::string_view path) { return readDir(r, t.Dirs[std::string(path)]); });
    if (k == "file") {
      if (r.isNull()) return true;
      t.File.emplace();
      return readChange(r, *t.File);
    }
    if (k == "at") return r.integer(t.At);
    return r.skip();
  });
}

bool readFeed(reader& r, feedTree& f) {
  return r.object([&](std::string_view k) {
    if (k == "cursor") return r.string(f.Cursor);
    if (k == "rev") return r.string(f.Rev);
    if (k == "nodes") return readBig(r, f.Nodes, readChange);
    return r.skip();
  });
}

bool readBools(reader& r, std::map<std::string, bool>& m) {
  return r.object([&](std::string_view k) { return r.boolean(m[std::string(k)]); });
}

}  // namespace

namespace {

// The state's JSON; with pieces, the text so far goes there before each large map's runs.
std::string encodeInto(const state& st, std::vector<statePiece>* pieces) {
  std::string o;
  // A placed item and a node take about 250 bytes each.
  size_t nodes = 0;
  for (auto& [_, f] : st.Feeds) nodes += f.Nodes.size();
  if (!pieces) o.reserve(4096 + 300 * (st.Placed.size() + nodes));
  {
    obj j(o);
    if (st.Gen) num(j.key("gen"), st.Gen);
    mapOf(j.key("roots"), st.Roots, root);
    {
      obj feeds(j.key("feeds"));
      for (auto& [key, f] : st.Feeds) {
        obj t(feeds.rawKey(key));
        str(t.key("cursor"), f.Cursor);
        str(t.key("rev"), f.Rev);
        bigMapOf(t.key("nodes"), f.Nodes, change, 'n', key, pieces);
      }
    }
    mapOf(j.key("lazy"), st.Lazy, [](std::string& o, const lazyTree& t) {
      obj x(o);
      mapOf(x.key("dirs"), t.Dirs, dir);
      if (t.File) change(x.key("file"), *t.File);
      if (t.At) num(x.key("at"), t.At);
    });
    bigMapOf(j.key("placed"), st.Placed, placedRec, 'p', std::string(), pieces);
    if (st.Primed) boolean(j.key("primed"), true);
    if (st.Asked) boolean(j.key("asked"), true);
    if (!st.Keep.empty()) bools(j.key("keep"), st.Keep);
    if (!st.Sent.empty())
      mapOf(j.key("sent"), st.Sent, [](std::string& o, const stamp& s) {
        obj x(o);
        num(x.key("s"), s.Size);
        num(x.key("t"), s.MTime);
      });
    if (!st.Giving.empty()) bools(j.key("giving"), st.Giving);
  }
  return o;
}

// Members "key": value of one run, as a job wrote them.
template <class M, class F>
bool readRun(std::string_view run, M& out, F&& value) {
  size_t at = 0;
  while (at < run.size() && (run[at] == ' ' || run[at] == '\n' || run[at] == '\r' || run[at] == '\t')) at++;
  if (at < run.size() && run[at] == ',') at++;
  reader x(run.substr(at));
  return x.memberList([&](std::string_view k) {
    auto [it, _] = out.try_emplace(k);
    return value(x, it->second);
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

bool decodeNodes(std::string_view run, nodeMap& out) { return readRun(run, out, readChange); }

bool decodePlaced(std::string_view run, placedMap& out) {
  return readRun(run, out, readPlaced);
}

bool decodeState(std::string_view text, state& st) {
  st = state{};
  reader r(text);
  bool roots = false;
  bool ok = r.isObject() && r.object([&](std::string_view k) {
    if (k == "gen") return r.integer(st.Gen);
    if (k == "roots") {
      if (!r.isObject()) return r.skip();
      roots = true;
      return r.object([&](std::string_view key) { return readRoot(r, st.Roots[std::string(key)]); });
    }
    if (k == "feeds")
      return r.object([&](std::string_view key) { return readFeed(r, st.Feeds[std::string(key)]); });
    if (k == "lazy")
      return r.object([&](std::string_view key) { return readTree(r, st.Lazy[std::string(key)]); });
    if (k == "placed") return readBig(r, st.Placed, readPlaced);
    if (k == "primed") return r.boolean(st.Primed);
    if (k == "asked") return r.boolean(st.Asked);
    if (k == "keep") return readBools(r, st.Keep);
    if (k == "sent")
      return r.object([&](std::string_view key) {
        auto& s = st.Sent[std::string(key)];
        return r.object([&](std::string_view f) {
          if (f == "s") return r.integer(s.Size);
          if (f == "t") return r.integer(s.MTime);
          return r.skip();
        });
      });
    if (k == "giving") return readBools(r, st.Giving);
    return r.skip();
  }) && r.end();
  if (!ok || !roots) {
    st = state{};
    return false;
  }
  return true;
}

std::string encodeLoad(const loadRecord& rec) {
  std::string o;
  {
    obj j(o);
    str(j.key("root"), rec.Root);
    str(j.key("at"), rec.At);
    dir(j.key("dir"), rec.Dir);
    str(j.key("key"), rec.Key);
    if (!rec.New.empty()) mapOf(j.key("new"), rec.New, placedRec);
  }
  return o;
}

bool decodeLoad(std::string_view text, loadRecord& rec) {
  rec = loadRecord{};
  reader r(text);
  return r.isObject() && r.object([&](std::string_view k) {
    if (k == "root") return r.string(rec.Root);
    if (k == "at") return r.string(rec.At);
    if (k == "dir") return readDir(r, rec.Dir);
    if (k == "key") return r.string(rec.Key);
    if (k == "new")
      return r.object([&](std::string_view key) { return readPlaced(r, rec.New[std::string(key)]); });
    return r.skip();
  }) && r.end();
}

}  // namespace klq::dc
