/*
 * Gives the records their behaviour: compact storage of content hashes, building and reading back
 * of item keys, and filling of wire records from JSON. A hash text becomes either 32 raw bytes or
 * an owned heap string, and a kind tag decides how the shared buffer is read, copied and freed.
 * Keys are strings with colon-separated parts, so the builders and the reader must agree on where
 * the colons stand. JSON reading walks a record's key table, picks a reader by member type, and
 * hands over the result only when no field failed.
 */
#include "deskclient/records.h"

#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <ostream>

#include "base/format.h"
#include "base/encoding.h"
#include "base/hash.h"
#include "deskclient/recordkeys.h"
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
  // 0xFF has high bits that no digit value 0 to 15 has, so the hash constructor can OR all lookups
  // together and test once at the end. Upper-case digits stay 0xFF too.
  t.fill(0xFF);
  for (int c = 0; c < 10; c++) t['0' + c] = uint8_t(c);
  for (int c = 0; c < 6; c++) t['a' + c] = uint8_t(10 + c);
  return t;
}();

}  // namespace

// Packs two digits into a byte: "a7" gives hi 10 and lo 7, stored as 0xA7. Text of another length,
// or with a character outside 0-9 and a-f, goes to the heap unchanged, so str() gives back exactly
// what came in, upper case included.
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
  // The pointer is copied in and out with memcpy because b_ is a plain byte array with no
  // alignment for a pointer. It overwrites whatever a failed digit pass left there.
  std::memcpy(b_, &s, sizeof s);
  kind_ = kOther;
}

// Valid only while kind_ is kOther; otherwise the bytes are not a pointer. The string stays owned
// by this object.
std::string* ContentHash::text() const {
  std::string* s;
  std::memcpy(&s, b_, sizeof s);
  return s;
}

// Leaves the old bytes in b_; from here on kind_ alone says that they mean nothing.
void ContentHash::clear() {
  if (kind_ == kOther) delete text();
  kind_ = kNone;
}

ContentHash::ContentHash(const ContentHash& o) : kind_(o.kind_) {
  if (kind_ == kOther) {
    // Each copy owns its own string, since both destructors will delete theirs.
    auto* s = new std::string(*o.text());
    std::memcpy(b_, &s, sizeof s);
  } else {
    std::memcpy(b_, o.b_, sizeof b_);
  }
}

ContentHash::ContentHash(ContentHash&& o) noexcept : kind_(o.kind_) {
  std::memcpy(b_, o.b_, sizeof b_);
  // Ownership of a heap string has passed to this object; without the reset both destructors would
  // delete it.
  o.kind_ = kNone;
}

ContentHash& ContentHash::operator=(const ContentHash& o) {
  // The copy is made before the old value is released, so a failed allocation leaves this object
  // as it was.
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
  // Different kinds mean different texts: 64 lower-case hex digits are always packed, and empty
  // text is always kNone.
  if (a.kind_ != b.kind_) return false;
  if (a.kind_ == ContentHash::kOther) return *a.text() == *b.text();
  // kNone must be settled before the bytes are compared, as a cleared or moved-from hash may still
  // hold old ones.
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
  // Without Feed, writing needs a link to a folder with a known node: a root with Perm "write",
  // Link and Node set but Dir false is not writable.
  return Perm == "write" && !Offline && (Feed || (!Link.empty() && !Node.empty() && Dir));
}

// The item's own Node and Parent are not used; the caller's key and parent take their place, and
// Gone is not carried over.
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
  // The first 16 digest bytes give 32 hex digits, which hold no colon whatever the path contains,
  // so readKey can split at the last one.
  return "l:" + std::string(root) + ":" + base::HexEncode(base::DigestBytes(base::Sha256Sum(path)).substr(0, 16));
}

std::string kidKey(std::string_view root, std::string_view dir, const Change& kid) {
  if (!kid.Node.empty()) return "n:" + std::string(root) + ":" + kid.Node;
  // A child of the top folder is hashed without a leading slash; "/a" and "a" would give different
  // keys for one item.
  if (dir.empty()) return lazyKey(root, kid.Name);
  return lazyKey(root, std::string(dir) + "/" + kid.Name);
}

std::optional<keyParts> readKey(std::string_view key) {
  auto first = key.find(':');
  // The form must be exactly one character; a key with no colon fails here too, as npos is not 1.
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
      // Split at the last colon, so a root key may contain colons but an id may not: "n:a:b:7"
      // gives root "a:b" and id "7".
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
    // A JSON null passes as an object without keys, so the record comes out with its default
    // values.
    if (!j.is_object() && !j.is_null()) err_ = base::Errorf("%s: not a JSON object", what_);
  }

  void read(const char* key, std::string& out) { str(key, out); }
  void read(const char* key, ContentHash& out) { str(key, out); }
  void read(const char* key, bool& out) {
    if (const json* v = find(key)) {
      if (v->is_boolean())
        out = v->get<bool>();
      else
        fail(key, "boolean");
    }
  }
  void read(const char* key, int64_t& out) {
    if (const json* v = find(key)) {
      // The library keeps signed and unsigned integers apart. Unsigned values are checked against
      // the int64_t maximum before the cast: 9223372036854775807 is taken, one more is an error,
      // and so is a fraction such as 1.0.
      if (v->is_number_integer() && !v->is_number_unsigned())
        out = v->get<int64_t>();
      else if (v->is_number_unsigned() && v->get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max()))
        out = int64_t(v->get<uint64_t>());
      else
        fail(key, "64-bit integer");
    }
  }
  Error err() const { return err_; }

 private:
  template <class T>
  void str(const char* key, T& out) {
    if (const json* v = find(key)) {
      if (v->is_string())
        out = v->get_ref<const std::string&>();
      else
        fail(key, "text");
    }
  }
  void fail(const char* key, const char* type) {
    if (!err_) err_ = base::Errorf("%s: %q is not a %s", what_, key, type);
  }
  // Returns null for a missing key, a null value or an earlier error, which is how the readers
  // leave the member untouched in all three cases.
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

template <described T>
Error fromJSON(const json& j, T& out) {
  T x;
  fields f(j, recordKeys<T>::what);
  // The member's type selects the read overload at compile time, so a member of a new type needs
  // an overload in fields. name.s includes the literal's terminating zero, as the const char*
  // parameter requires.
  eachField<T>([&](auto fld) { f.read(decltype(fld)::name.s, x.*decltype(fld)::member); });
  // Returns before out is touched; the fields read so far are lost with x.
  KLQ_TRY(f.err());
  out = std::move(x);
  return {};
}

}  // namespace

Error FromJSON(const json& j, Change& out) { return fromJSON(j, out); }
Error FromJSON(const json& j, Root& out) { return fromJSON(j, out); }

}  // namespace klq::dc
