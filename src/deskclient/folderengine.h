// The sync engine as a folder provider sees it: what the Windows provider (its callbacks, watcher
// and keepers) and klq-sync's folder ask of it. dc::Engine is one; provider tests give their own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "deskclient/records.h"
#include "net/http.h"

namespace klq::dc {

// The result of a listing on demand.
struct Loaded {
  std::vector<Entry> New;  // children to create now; already recorded as placed
  bool Stale = false;      // not refreshed: the last listing stands
  bool More = false;       // only a full pass can bring the rest
};

// A placed item leaving its path, which the folder asks the engine to allow before it happens:
// deleted, renamed or moved inside the folder, or moved out of it.
struct Departure {
  std::string key;       // the item
  std::string path;      // its placed path
  std::string target;    // renamed or moved inside the folder: the new path; otherwise empty
  bool inside = true;    // false: moved out of the folder
  bool local = false;    // its content is on this computer
  bool recycle = false;  // moved out to the recycle bin
  friend bool operator==(const Departure&, const Departure&) = default;

  static Departure deleted(std::string key, std::string path) {
    Departure d;
    d.key = std::move(key);
    d.path = std::move(path);
    return d;
  }
  static Departure renamed(std::string key, std::string path, std::string target, bool local) {
    Departure d = deleted(std::move(key), std::move(path));
    d.target = std::move(target);
    d.local = local;
    return d;
  }
  static Departure movedOut(std::string key, std::string path, bool local, bool recycle) {
    Departure d = deleted(std::move(key), std::move(path));
    d.inside = false;
    d.local = local;
    d.recycle = recycle;
    return d;
  }
};

class FolderEngine {
 public:
  virtual ~FolderEngine() = default;

  // Streams length bytes at offset of the placed version of a file.
  virtual Result<std::unique_ptr<net::Body>> Open(const base::Context& ctx, const std::string& key, int64_t offset,
                                                  int64_t length) = 0;
  // Lists an on-demand folder; the children to create come in Loaded::New.
  [[nodiscard]] virtual std::pair<Loaded, Error> Load(const base::Context& ctx, const std::string& key) = 0;
  // Confirms that the folder created the children a listing handed over; returns the paths forgotten.
  virtual std::vector<std::string> Gave(const std::string& key) = 0;
  // True when key is placed and full ends with its placed path.
  virtual bool Holds(const std::string& key, const std::string& full) = 0;
  // The placed size of a file; nothing for folders and keys not placed.
  virtual std::optional<int64_t> FileSize(const std::string& key) = 0;
  // The paths of all placed files, sorted.
  virtual std::vector<std::string> Paths() = 0;
  // Notes that the paths may have changed; each is due once it has rested for the engine's quiet period.
  virtual void Touch(const std::vector<std::string>& paths) = 0;
  // Notes that the paths arrived (created, copied or moved in); folders among them are looked into.
  virtual void Came(const std::vector<std::string>& paths) = 0;
  // Asks the next push for a look at every known item and everything in the known folders.
  virtual void TouchAll() = 0;
  // Whether the item may leave its path so.
  virtual bool Allow(const Departure& d) = 0;
};

}  // namespace klq::dc
