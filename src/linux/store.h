// The folder's own record of its placeholders: for every path that is one, its item key, size and
// time as placed, and its in-sync, content, pin and on-demand state. Kept in SQLite beside the
// cache folder and mirrored in memory; a path without a record is a plain local item.
//
// Not thread-safe: the folder's lock guards it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

struct sqlite3;

namespace klq::linux {

using base::Error;
using base::Result;

// One placeholder.
struct Mark {
  std::string key;
  bool dir = false;
  bool inSync = false;
  bool here = false;      // the whole content is in the cache folder (always true for folders)
  bool pinned = false;    // pinned: its content stays on this computer
  bool lazy = false;      // a folder whose contents are listed when it is first opened
  bool modified = false;  // written here since it was placed
  // The content of a file found in the cache folder when the store was lost: whether it is this
  // computer's is not known. It is never read or sent; the engine makes it a placeholder again.
  bool unknown = false;
  int64_t size = 0;       // files: bytes as placed
  int64_t mtime = 0;      // seconds as placed
  friend bool operator==(const Mark&, const Mark&) = default;
};

class Store {
 public:
  // Opens or creates the store in file; "" keeps it in memory only.
  static Result<std::unique_ptr<Store>> Open(const std::string& file);
  // The file held no store when it was opened: missing, emptied, or without its table.
  bool made() const { return made_; }
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  std::optional<Mark> get(const std::string& path) const;
  Error put(const std::string& path, const Mark& m);
  // Drops path and every record below it.
  Error drop(const std::string& path);
  // Moves the record of from and those below it to to, replacing what stood there.
  Error move(const std::string& from, const std::string& to);
  // The path of the placeholder with that key.
  std::optional<std::string> find(const std::string& key) const;
  // Every record, by path.
  const std::map<std::string, Mark>& all() const { return marks_; }

 private:
  Store() = default;
  Error exec(const std::string& sql);
  Error write(const std::string& path, const Mark& m);
  Error erase(const std::string& path);
  Error dropRows(const std::string& path);

  sqlite3* db_ = nullptr;
  bool made_ = false;
  std::map<std::string, Mark> marks_;
};

// The records strictly below dir ("" for all), as [first, last) of the map.
std::pair<std::map<std::string, Mark>::const_iterator, std::map<std::string, Mark>::const_iterator> below(
    const std::map<std::string, Mark>& marks, const std::string& dir);

}  // namespace klq::linux
