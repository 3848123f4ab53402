// MemDisk: an in-memory Disk for engine tests. It keeps the Disk contract as the Windows provider
// does: names compare upper-cased and keep their case; placeholders carry their key, an in-sync
// mark, content presence and modified data; plain local items have no key; files have a
// read-only mark. Tests make operations fail on purpose, count the calls, and play the user.
// Thread-safe: one mutex; the fetch hook is called without it. Files from Open must be closed or
// destroyed before the disk.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "deskclient/disk.h"

namespace klq::testing {

using base::Error;
using base::Result;

// The Disk operations, for call counts and faults.
enum class Op { Adopt, Aside, Create, Key, List, Move, Open, Remove, SetWrite, Sleep, Stat, Update };
inline constexpr std::size_t kOps = 12;
const char* OpName(Op op);

class MemDisk : public dc::Disk {
 public:
  // One item as the disk holds it.
  struct Item {
    std::string name;       // as stored, with its letter case
    bool dir = false;
    std::string key;        // placeholder identity; empty for a plain local item
    bool ours = false;      // a placeholder of this folder
    bool inSync = false;
    bool here = false;      // content on this computer; always true for folders
    bool modified = false;  // holds data written here since it was placed
    bool readOnly = false;
    bool lazy = false;      // a folder populated on demand (created Lazy, or put to Sleep)
    int64_t size = 0;       // files: bytes (the placeholder's size while not here)
    int64_t mtime = 0;      // files: nanoseconds since the Unix epoch
    std::string data;       // files: the content while here
  };

  MemDisk();
  ~MemDisk() override;

  // --- dc::Disk ---
  Error Adopt(const std::string& path, const dc::Entry& ent, const dc::Local& seen) override;
  Error Aside(const std::string& path, const std::string& to) override;
  std::vector<Error> Create(const std::string& dir, const std::vector<dc::Entry>& ents) override;
  Result<std::string> Key(const std::string& path) override;
  Result<std::vector<std::string>> List(const std::string& path) override;
  Error Move(const std::string& from, const std::string& to) override;
  Result<std::unique_ptr<dc::LocalFile>> Open(const std::string& path) override;
  Error Remove(const std::string& path) override;
  Error SetWrite(const std::string& path, bool write) override;
  Error Sleep(const std::string& path) override;
  Result<dc::Local> Stat(const std::string& path) override;
  Error Update(const std::string& path, const dc::Entry& ent) override;

  // --- faults ---
  // Makes op fail with err: for every path, or only when its path (compared upper-cased) is path;
  // once, or every time until clearFaults. The path of Move and Aside is their source; Create
  // matches its folder (every slot fails) and each entry's target path (that slot fails).
  // A failing call changes nothing, and still counts.
  void fail(Op op, Error err, std::optional<std::string> path = std::nullopt, bool once = false);
  void clearFaults();
  // Stops the folder after n more calls, as a crash of the program would: every later call fails
  // with ErrStopped, changes nothing and still counts. nullopt lets calls through again.
  void stopAfter(std::optional<int> n);
  static const Error ErrStopped;

  // --- calls ---
  int calls(Op op) const;
  int calls() const;  // all operations
  // Every call in order, as "Op path" (the first path of the call), for messages and order checks.
  std::vector<std::string> log() const;
  void resetCalls();

  // --- the user and other programs (not counted, never faulted) ---
  // Writes a whole file: an existing placeholder becomes modified and not in sync, a missing file
  // becomes a plain local file. mtime 0 takes the next tick of the disk's own clock. Fails on a
  // folder, a read-only file or a missing parent folder.
  Error write(const std::string& path, std::string data, int64_t mtime = 0);
  // A plain local folder.
  Error mkdir(const std::string& path);
  // Deletes an item with everything below it.
  Error del(const std::string& path);
  // Renames or moves an item as Explorer does: its state goes with it; never replaces.
  Error rename(const std::string& from, const std::string& to);
  // Reads a file as a program would, fetching a placeholder's content first.
  Result<std::string> read(const std::string& path);

  // Where a placeholder's content comes from when it is fetched (Open, read): the key and path
  // give the content. Without a hook a file's content is its size in zero bytes.
  using Fetch = std::function<Result<std::string>(const std::string& key, const std::string& path)>;
  void onFetch(Fetch fn);

  // --- inspection ---
  std::optional<Item> item(const std::string& path) const;
  // Changes an item's state directly, for states the helpers do not make; false when missing.
  bool edit(const std::string& path, const std::function<void(Item&)>& fn);
  // Every path below the folder, with the letter case as stored, sorted; folders too.
  std::vector<std::string> paths() const;
  // Files opened with Open and not closed yet.
  int openFiles() const;

 private:
  struct Node;
  struct Fault {
    Op op;
    Error err;
    std::optional<std::string> path;  // upper-cased
    bool once;
  };
  class File;

  // Counts the call and gives the fault that fires for it, if any.
  Error callLocked(Op op, const std::string& path);
  // A fault for op at path; onlyPath leaves out the faults for every path.
  Error faultLocked(Op op, const std::string& path, bool onlyPath);
  std::shared_ptr<Node> findLocked(const std::string& path) const;
  // The folder that would hold path, and the last name of path.
  Result<Node*> parentLocked(const std::string& path, std::string* name) const;
  Error moveLocked(const std::string& from, const std::string& to);
  // Brings a placeholder's content here; called without the lock.
  Result<std::shared_ptr<Node>> hydrate(const std::string& path);

  mutable std::mutex mu_;
  std::shared_ptr<Node> root_;
  std::vector<Fault> faults_;
  std::optional<int> left_;  // calls until the stop
  std::array<int, kOps> calls_{};
  std::vector<std::string> log_;
  int64_t clock_;
  Fetch fetch_;
  int open_ = 0;
};

}  // namespace klq::testing
