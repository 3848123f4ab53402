#include "deskclient/records.h"

#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <ostream>

#include "base/format.h"
#include "base/encoding.h"
#include "base/hash.h"
#include "tr/tr.h"

namespace klq::dc {

using nlohmann::json;

const Error ErrOtherVersion = tr::Error("на сервере уже другая версия файла");
const Error ErrSignInCancelled = tr::Error("подключение отменено");
const Error ErrNameTaken = tr::Error("имя занято");
const Error ErrChangedHere = tr::Error("файл изменён на этом компьютере");
const Error ErrOwnFiles = tr::Error("в папке есть свои файлы");
const Error ErrNotSynced = tr::Error("файл больше не синхронизируется");
const Error ErrInUse = tr::Error("файл занят другой программой");
const Error ErrWaiting = tr::Error("ждёт другого изменения");
const Error ErrRenamed = tr::Error("переименовано");
const Error ErrFolder = tr::Error("ошибка папки");

namespace {

// The value of a lower-case hex digit, or 0xFF.
constexpr std::array<uint8_t, 256> kHex = [] {
  std::array<uint8_t, 256> t{};
  t.fill(0xFF);
  for (int c = 0; c < 10; c++) t['0' + c] = uint8_t(c);
  for (int c = 0; c < 6; c++) t['a' + c] = uint8_t(10 + c);
  return t;
}();

}  // namespace

ContentHash::ContentHash(std::string_view t) {
  if (t.empty()) return;
  if (t.size() == 64) {
    uint8_t bad = 0;
    for (size_t i = 0; i < 32; i++) {
      uint8_t hi = kHex[static_cast<unsigned char>(t[2 * i])], lo = kHex[static_cast<unsigned char>(t[2 * i + 1])];
      bad |= hi | lo;
      b_[i] = (unsigned char)(hi << 4 | (lo & 15));
    }
    if (!(bad & 0xF0)) {
      kind_ = kDigest;
      return;
    }
  }
  auto* s = new std::string(t);
  std::memcpy(b_, &s, sizeof s);
  kind_ = kOther;
}

std::string* ContentHash::text() const {
  std::string* s;
  std::memcpy(&s, b_, sizeof s);
  return s;
}

void ContentHash::clear() {
  if (kind_ == kOther) delete text();
  kind_ = kNone;
}

ContentHash::ContentHash(const ContentHash& o) : kind_(o.kind_) {
  if (kind_ == kOther) {
    auto* s = new std::string(*o.text());
    std::memcpy(b_, &s, sizeof s);
  } else {
    std::memcpy(b_, o.b_, sizeof b_);
  }
}

ContentHash::ContentHash(ContentHash&& o) noexcept : kind_(o.kind_) {
  std::memcpy(b_, o.b_, sizeof b_);
  o.kind_ = kNone;
}

ContentHash& ContentHash::operator=(const ContentHash& o) {
  if (this != &o) *this = ContentHash(o);
  return *this;
}

ContentHash& ContentHash::operator=(ContentHash&& o) noexcept {
  if (this != &o) {
    clear();
    std::memcpy(b_, o.b_, sizeof b_);
    kind_ = o.kind_;
    o.kind_ = kNone;
  }
  return *this;
}

ContentHash::~ContentHash() { clear(); }

void ContentHash::appendTo(std::string& out) const {
  if (kind_ == kOther) {
    out += *text();
  } else if (kind_ == kDigest) {
    static const char d[] = "0123456789abcdef";
    size_t at = out.size();
    out.resize(at + 64);
    for (size_t i = 0; i < 32; i++) {
      out[at + 2 * i] = d[b_[i] >> 4];
      out[at + 2 * i + 1] = d[b_[i] & 15];
    }
  }
}

std::string ContentHash::str() const {
  std::string s;
  appendTo(s);
  return s;
}

bool operator==(const ContentHash& a, const ContentHash& b) {
  if (a.kind_ != b.kind_) return false;
  if (a.kind_ == ContentHash::kOther) return *a.text() == *b.text();
  return a.kind_ == ContentHash::kNone || std::memcmp(a.b_, b.b_, sizeof a.b_) == 0;
}

std::ostream& operator<<(std::ostream& o, const ContentHash& h) { return o << h.str(); }

std::vector<std::pair<std::string, std::string>> Root::query() const {
  std::vector<std::pair<std::string, std::string>> q;
  if (!Share.empty()) q.emplace_back("share", Share);
  if (!Link.empty()) q.emplace_back("link", Link);
  if (!Disk.empty()) q.emplace_back("disk", Disk);
  return q;
}

bool Root::canWrite() const {
  return Perm == "write" && !Offline && (Feed || (!Link.empty() && !Node.empty() && Dir));
}

node nodeOf(const Change& c, std::string key, std::string parent, bool lazy, bool write) {
  node n;
  n.Key = std::move(key);
  n.Parent = std::move(parent);
  n.Name = c.Name;
  n.Dir = c.Dir;
  n.Lazy = lazy;
  n.Size = c.Size;
  n.MTime = c.MTime;
  n.Hash = c.Hash;
  n.Write = write;
  return n;
}

std::string Entry::version() const { return base::Sprintf("%d %d %s", Size, MTime, Hash.str()); }

std::string lazyKey(std::string_view root, std::string_view path) {
  if (path.empty()) return "r:" + std::string(root);
  return "l:" + std::string(root) + ":" + base::HexEncode(base::DigestBytes(base::Sha256Sum(path)).substr(0, 16));
}

std::string kidKey(std::string_view root, std::string_view dir, const Change& kid) {
  if (!kid.Node.empty()) return "n:" + std::string(root) + ":" + kid.Node;
  if (dir.empty()) return lazyKey(root, kid.Name);
  return lazyKey(root, std::string(dir) + "/" + kid.Name);
}

std::optional<keyParts> readKey(std::string_view key) {
  auto first = key.find(':');
  if (first != 1) return std::nullopt;
  keyParts k;
  k.form = key[0];
  std::string_view rest = key.substr(2);
  switch (k.form) {
    case 'r':
      k.root = rest;
      if (k.root.empty()) return std::nullopt;
      return k;
    case 's':
      k.id = rest;
      if (k.id.empty()) return std::nullopt;
      return k;
    case 'l':
    case 'n': {
      auto last = rest.rfind(':');
      if (last == std::string_view::npos) return std::nullopt;
      k.root = rest.substr(0, last);
      k.id = rest.substr(last + 1);
      if (k.root.empty() || k.id.empty()) return std::nullopt;
      return k;
    }
    default:
      return std::nullopt;
  }
}

// --- JSON ---

namespace {

// Reads the fields of one JSON object; the first type error is kept and later reads do nothing.
class fields {
 public:
  fields(const json& j, std::string_view what) : j_(j), what_(what) {
    if (!j.is_object() && !j.is_null()) err_ = base::Errorf("%s: not a JSON object", what_);
  }

  template <class T>
  void str(const char* key, T& out) {
    if (const json* v = find(key)) {
      if (v->is_string())
        out = v->get_ref<const std::string&>();
      else
        fail(key, "text");
    }
  }
  void boolean(const char* key, bool& out) {
    if (const json* v = find(key)) {
      if (v->is_boolean())
        out = v->get<bool>();
      else
        fail(key, "boolean");
    }
  }
  void i64(const char* key, int64_t& out) {
    if (const json* v = find(key)) {
      if (v->is_number_integer() && !v->is_number_unsigned())
        out = v->get<int64_t>();
      else if (v->is_number_unsigned() && v->get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max()))
        out = int64_t(v->get<uint64_t>());
      else
        fail(key, "64-bit integer");
    }
  }
  // The object at key, or nullptr when it is missing or null.
  const json* object(const char* key) { return find(key); }
  void fail(const char* key, const char* type) {
    if (!err_) err_ = base::Errorf("%s: %q is not a %s", what_, key, type);
  }
  void adopt(Error e) {
    if (!err_ && e) err_ = std::move(e);
  }
  Error err() const { return err_; }

 private:
  const json* find(const char* key) {
    if (err_ || !j_.is_object()) return nullptr;
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return nullptr;
    return &*it;
  }

  const json& j_;
  std::string_view what_;
  Error err_;
};

}  // namespace

json ToJSON(const Change& c) {
  return json{{"node", c.Node}, {"parent", c.Parent}, {"name", c.Name}, {"dir", c.Dir},
              {"size", c.Size}, {"mtime", c.MTime},   {"hash", c.Hash.str()}, {"gone", c.Gone}};
}

json ToJSON(const Root& r) {
  return json{{"key", r.Key},   {"section", r.Section}, {"name", r.Name}, {"dir", r.Dir},
              {"perm", r.Perm}, {"feed", r.Feed},       {"rev", r.Rev},   {"share", r.Share},
              {"link", r.Link}, {"disk", r.Disk},       {"node", r.Node}, {"offline", r.Offline}};
}

json ToJSON(const Entry& e) {
  json j{{"Key", e.Key},   {"Name", e.Name},   {"Dir", e.Dir},   {"Lazy", e.Lazy},
         {"Size", e.Size}, {"MTime", e.MTime}, {"Hash", e.Hash.str()}};
  if (e.Write) j["Write"] = true;
  return j;
}

json ToJSON(const placed& p) { return json{{"p", p.Path}, {"e", ToJSON(p.Ent)}}; }

json ToJSON(const stamp& s) { return json{{"s", s.Size}, {"t", s.MTime}}; }

Error FromJSON(const json& j, Change& out) {
  Change c;
  fields f(j, "change");
  f.str("node", c.Node);
  f.str("parent", c.Parent);
  f.str("name", c.Name);
  f.boolean("dir", c.Dir);
  f.i64("size", c.Size);
  f.i64("mtime", c.MTime);
  f.str("hash", c.Hash);
  f.boolean("gone", c.Gone);
  if (f.err()) return f.err();
  out = std::move(c);
  return {};
}

Error FromJSON(const json& j, Root& out) {
  Root r;
  fields f(j, "root");
  f.str("key", r.Key);
  f.str("section", r.Section);
  f.str("name", r.Name);
  f.boolean("dir", r.Dir);
  f.str("perm", r.Perm);
  f.boolean("feed", r.Feed);
  f.str("rev", r.Rev);
  f.str("share", r.Share);
  f.str("link", r.Link);
  f.str("disk", r.Disk);
  f.str("node", r.Node);
  f.boolean("offline", r.Offline);
  if (f.err()) return f.err();
  out = std::move(r);
  return {};
}

Error FromJSON(const json& j, Entry& out) {
  Entry e;
  fields f(j, "entry");
  f.str("Key", e.Key);
  f.str("Name", e.Name);
  f.boolean("Dir", e.Dir);
  f.boolean("Lazy", e.Lazy);
  f.i64("Size", e.Size);
  f.i64("MTime", e.MTime);
  f.str("Hash", e.Hash);
  f.boolean("Write", e.Write);
  if (f.err()) return f.err();
  out = std::move(e);
  return {};
}

Error FromJSON(const json& j, placed& out) {
  placed p;
  fields f(j, "placed");
  f.str("p", p.Path);
  if (const json* e = f.object("e")) f.adopt(FromJSON(*e, p.Ent));
  if (f.err()) return f.err();
  out = std::move(p);
  return {};
}

Error FromJSON(const json& j, stamp& out) {
  stamp s;
  fields f(j, "stamp");
  f.i64("s", s.Size);
  f.i64("t", s.MTime);
  if (f.err()) return f.err();
  out = s;
  return {};
}

}  // namespace klq::dc
