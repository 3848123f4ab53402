// The engine's records, item keys and sentinel errors. The folder's contract is disk.h.
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace klq::dc {

using base::Error;
using base::Result;

// A file's content hash as the server writes it: 64 lower-case hex digits of SHA-256. The state
// holds one for every placed file and every mirrored node, so the 32 bytes are kept instead of
// the text. Any other text (empty for folders, or whatever a server sends) is kept as it is.
class ContentHash {
 public:
  ContentHash() = default;
  ContentHash(std::string_view text);
  ContentHash(const std::string& text) : ContentHash(std::string_view(text)) {}
  ContentHash(const char* text) : ContentHash(std::string_view(text)) {}
  ContentHash(const ContentHash& o);
  ContentHash(ContentHash&& o) noexcept;
  ContentHash& operator=(const ContentHash& o);
  ContentHash& operator=(ContentHash&& o) noexcept;
  ~ContentHash();

  bool empty() const { return kind_ == kNone; }
  // Held as the 32 bytes: the text is 64 hex digits and needs no escaping.
  bool digest() const { return kind_ == kDigest; }
  std::string str() const;
  operator std::string() const { return str(); }
  // Appends the text to out.
  void appendTo(std::string& out) const;
  friend bool operator==(const ContentHash& a, const ContentHash& b);
  friend std::ostream& operator<<(std::ostream& o, const ContentHash& h);

 private:
  enum : uint8_t { kNone, kDigest, kOther };
  std::string* text() const;
  void clear();
  // digest: the 32 bytes; other: a std::string* in the first bytes.
  unsigned char b_[32]{};
  uint8_t kind_ = kNone;
};

// One item as the server describes it: a feed change, a listing entry or the answer to a write.
struct Change {
  std::string Node;
  std::string Parent;
  std::string Name;
  bool Dir = false;
  int64_t Size = 0;
  int64_t MTime = 0;  // seconds since the Unix epoch
  ContentHash Hash;   // lower-case hex SHA-256 of the content
  bool Gone = false;
  friend bool operator==(const Change&, const Change&) = default;
};

// One section the server offers to this device.
struct Root {
  std::string Key;
  std::string Section;  // "mine", "shares" or "inbox"
  std::string Name;
  bool Dir = false;
  std::string Perm;  // "write" grants writing
  bool Feed = false;
  std::string Rev;
  std::string Share;
  std::string Link;
  std::string Disk;
  std::string Node;
  bool Offline = false;

  // The query keys that address the root: share, link and disk, each only when not empty.
  std::vector<std::pair<std::string, std::string>> query() const;
  bool canWrite() const;
  friend bool operator==(const Root&, const Root&) = default;
};

// What the engine wants at one place of the folder, or placed there.
struct Entry {
  std::string Key;
  std::string Name;  // local name
  bool Dir = false;
  bool Lazy = false;
  int64_t Size = 0;
  int64_t MTime = 0;  // seconds
  ContentHash Hash;
  bool Write = false;

  // "%d %d %s" of Size, MTime and Hash: equal versions mean equal content.
  std::string version() const;
  friend bool operator==(const Entry&, const Entry&) = default;
};

// The state's record of an item the engine has put on disk.
struct placed {
  std::string Path;  // "p"
  Entry Ent;         // "e"
  friend bool operator==(const placed&, const placed&) = default;
};

// A wanted item while the engine computes the tree; Name is still the server name.
struct node {
  std::string Key;
  std::string Parent;
  std::string Name;
  bool Dir = false;
  bool Lazy = false;
  int64_t Size = 0;
  int64_t MTime = 0;
  ContentHash Hash;
  bool Write = false;
};

// A server item as a tree node under the given key and parent.
node nodeOf(const Change& c, std::string key, std::string parent, bool lazy, bool write);

struct goal {
  std::string parent;
  Entry ent;
};

// Size and modification time of a local file when it was last sent.
struct stamp {
  int64_t Size = 0;   // "s"
  int64_t MTime = 0;  // "t", nanoseconds
  friend bool operator==(const stamp&, const stamp&) = default;
};

// An upload session this engine began for a local file. It is taken up again only while the file
// has the size and modification time it had, and only when the bytes the server holds are this
// file's first bytes (their hash is kept here).
struct upload {
  std::string ID;     // "id": the session's random part, 32 hexadecimal digits
  int64_t Size = 0;   // "s"
  int64_t MTime = 0;  // "t", nanoseconds
  int64_t At = 0;     // "at": how many bytes the server is known to hold
  std::string Sum;    // "sum": SHA-256 of the file's first At bytes
  friend bool operator==(const upload&, const upload&) = default;
};

// A deletion sent without the user's yes, counted by the many-deletions guard for ten minutes; kept
// in the state, so that a restart does not give the guard a fresh start.
struct trashed {
  int64_t At = 0;     // "at": when it was sent, Unix seconds
  int64_t Files = 0;  // "n": the files it removed
  friend bool operator==(const trashed&, const trashed&) = default;
};

// A listed folder of an on-demand root and when it was listed (Unix seconds).
struct due {
  std::string path;
  int64_t at = 0;
};

struct sectionRow {
  std::string_view section;
  std::string_view folder;
};

// The section folders, in order. "mine" has no folder of its own: its root sits at the top.
// The names are the same in every language.
inline constexpr std::array<sectionRow, 3> sections{{
    {"mine", "Мои файлы"},
    {"shares", "Общие папки"},
    {"inbox", "Доступные мне"},
}};

// --- item keys ---

// "r:" + root for an empty path; otherwise "l:" + root + ":" + 32 hex digits of SHA-256(path).
std::string lazyKey(std::string_view root, std::string_view path);
// The key of a child listed in folder dir of an on-demand root: its node key when it has a node.
std::string kidKey(std::string_view root, std::string_view dir, const Change& kid);

// A key read back: form 's', 'r', 'n' or 'l'; root key; node id or hash ('n', 'l').
// For 's' the section is in id and root stays empty, so it never names a root.
struct keyParts {
  char form = 0;
  std::string root;
  std::string id;
};
// Keys of any other form name nothing.
std::optional<keyParts> readKey(std::string_view key);

// --- sentinel errors, their messages are catalog keys ---
extern const Error ErrOtherVersion;
extern const Error ErrSignInCancelled;  // the user cancelled the sign-in in the browser
extern const Error ErrNameTaken;
extern const Error ErrChangedHere;
extern const Error ErrOwnFiles;
extern const Error ErrNotSynced;
extern const Error ErrInUse;
extern const Error ErrWaiting;
extern const Error ErrRenamed;
extern const Error ErrFolder;
using base::ErrNotFound;

// --- JSON forms ---
// The wire records as the server sends them, with the keys of recordkeys.h. Reading is tolerant: a
// missing or null key leaves the zero value, unknown keys are ignored; a value of the wrong type is
// an error, and out is then left as it was.
Error FromJSON(const nlohmann::json& j, Change& out);
Error FromJSON(const nlohmann::json& j, Root& out);

}  // namespace klq::dc
