// The engine's Disk on Linux: a cache folder that holds the tree, a store of the placeholders in
// it, and the file system operations that the FUSE mount (mount.h) passes on from the programs
// that use the folder. A placeholder's content is fetched from the server through the engine when
// a program first reads it, and kept for later reads.
//
// The engine's own Disk calls work on the cache folder directly, so they never come back as local
// changes; what programs do through the mount reaches the engine as Touch and Came, and deletes
// and renames of placeholders ask the engine first (Allow), as the Windows provider does.
//
// Lock order: mu_ (the store, the cache tree, open files), then a fetch's own lock. No lock is held
// across an engine call.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "deskclient/disk.h"
#include "deskclient/folderengine.h"
#include "linux/store.h"
#include "net/http.h"

namespace klq::linux {

// The most UTF-8 bytes of a name in the folder (and in the cache folder beneath it): the engine
// clips longer server names to fit.
inline constexpr size_t kNameBytes = 255;

// What a program asked for through the mount, as the folder's operations take it.
struct Caller {
  bool own = false;  // this process: not reported as a local change
};

class Folder final : public dc::Disk, public std::enable_shared_from_this<Folder> {
 public:
  // cache: the folder that holds the files; store: the placeholder store's file ("" in memory).
  // Content left half-fetched by an earlier run is dropped, to be fetched again.
  static Result<std::shared_ptr<Folder>> Open(const std::string& cache, const std::string& store);
  ~Folder() override;

  // The folder holds the engine until disconnect.
  void connect(std::shared_ptr<dc::FolderEngine> eng);
  // Cancels the fetches and waits for the threads of the folder; the engine is let go.
  void disconnect();
  // Called when a listing brings more than one opening can take, or a fetch failed.
  std::function<void()> nudge;
  // Drops the kernel's cached content of a path (set by the mount).
  std::function<void(const std::string&)> invalidate;
  const std::string& cache() const { return cache_; }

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

  // --- keeping ---
  // Keeps a file, or everything in a folder, on this computer: the content is fetched and stays.
  Error Pin(const std::string& path);
  // Drops the content of unchanged placeholders (a folder: all below it) and ends their keeping;
  // the placeholders stay. Changed files keep their content.
  Error Free(const std::string& path);
  // Files waiting to be fetched for keeping, and being fetched.
  int keeping();
  // Called after each sync pass: the keeping of placeholders that the pass placed or changed in
  // pinned folders starts now, once the engine has recorded their items (before, a fetch of them
  // would find the engine not knowing them yet).
  void passed();
  // The state of a path as the status command shows it: "pinned", "here", "online", "local", ...
  std::string describe(const std::string& path);
  // Files that programs hold open through the mount. The kernel releases a file a moment after the
  // program closed it, and only then is a change reported to the engine.
  size_t openFiles();
  // Items hidden from the engine, with why they are not sent: the second of two names that differ
  // only in letter case, left by an earlier version (cases.cpp).
  std::map<std::string, std::string> unsent();
  // The content fetch under way with the most left to receive: its path ("" when none runs), the
  // bytes received and its size.
  struct progress {
    std::string path;
    int64_t done = 0, size = 0;
  };
  progress receiving();
  // Whether a program made path, or a folder above it, through the mount since the folder opened.
  bool madeHere(const std::string& path);

  // --- the file system, for the mount: POSIX results, 0 or -errno ---
  struct handle;  // an open file of a program
  int getattr(const std::string& path, struct stat* st);
  int readdir(const std::string& path, std::vector<std::string>& names);
  int open(const Caller& c, const std::string& path, int flags, handle** out);
  int create(const Caller& c, const std::string& path, int flags, mode_t mode, handle** out);
  // Reads into buf, waiting for the range to be fetched; the count read.
  long read(handle* h, char* buf, size_t size, int64_t off);
  // Waits until [off, off + size) can be read, and says where from: the cache file, or the
  // download's pieces in memory while the cache file is still being written. 0 or -errno.
  struct span;
  int locate(handle* h, size_t size, int64_t off, span* out);
  long write(const std::string& path, handle* h, const char* buf, size_t size, int64_t off);
  int truncate(const Caller& c, const std::string& path, handle* h, int64_t size);
  int release(const Caller& c, const std::string& path, handle* h);
  int fsync(handle* h);
  int mkdir(const Caller& c, const std::string& path, mode_t mode);
  int unlink(const Caller& c, const std::string& path);
  int rmdir(const Caller& c, const std::string& path);
  int rename(const Caller& c, const std::string& from, const std::string& to, unsigned flags);
  int chmod(const Caller& c, const std::string& path, mode_t mode);
  int utimens(const Caller& c, const std::string& path, const struct timespec tv[2]);
  int setxattr(const std::string& path, const std::string& name, const std::string& value);
  long getxattr(const std::string& path, const std::string& name, char* buf, size_t size);

  // One content transfer.
  struct fetching;

 private:
  Folder(std::string cache, std::unique_ptr<Store> store);
  // Marks the files of the cache folder whose content is not known here: every file when the
  // store was lost, else the files without a record that hold no byte of content.
  Error unknownFiles(bool lost);
  std::string full(const std::string& path) const;
  std::shared_ptr<dc::FolderEngine> engine();
  // The placed time of a placeholder in place of the cache file's own.
  void stamp(const std::string& path, struct stat* st);
  // Lists an on-demand folder through the engine when it is one; called without mu_.
  void populate(const std::string& dir);
  // The fetch of a placeholder's content at path, started when none runs; nothing when the content
  // is here. Called with mu_ held.
  std::shared_ptr<fetching> fetchLocked(const std::string& path, const Mark& m);
  void transfer(std::shared_ptr<fetching> f);
  // Downloads the range of a far read (fetching::ahead) beside the stream.
  void fetchAhead(std::shared_ptr<fetching> f, std::shared_ptr<void> a);
  // Fetches the whole content of path and waits for it.
  Error fetchAll(const std::string& path);
  void stopFetchLocked(const std::string& key);
  // Drops a file's content, keeping its size and time.
  Error dropContentLocked(const std::string& path, const Mark& m);
  void keep();
  void queueKeep(const std::string& path);
  void keepAfterPass(const std::string& path);
  // The placeholder at path turns into a changed one (a program wrote to it).
  void changedLocked(const std::string& path);
  template <class F>
  bool task(F&& f);

  // --- names that differ only in letter case (cases.cpp) ---
  // Another name in path's folder (but except) that differs from path's in letter case only, or "".
  std::string twinLocked(const std::string& path, const std::string& except = "");
  // Whether path may not be made because of such a name; logs why.
  bool clashLocked(const char* what, const std::string& path, const std::string& except = "");
  // Hides from the engine the second name of each such pair below dir.
  void findTwinsLocked(const std::string& dir);
  // Whether path is at or below a name hidden from the engine.
  bool hidden(const std::string& path);
  bool hiddenLocked(const std::string& path) const;
  // The engine hears nothing of programs' changes to such names.
  void spare(std::shared_ptr<dc::FolderEngine>& eng);
  // path, and what was below it, left the folder: no longer hidden from the engine.
  void unhideLocked(const std::string& path);
  void madeLocked(const std::string& path);

  const std::string cache_;
  std::mutex mu_;
  std::unique_ptr<Store> store_;
  std::map<std::string, std::shared_ptr<fetching>> fetches_;  // by key
  std::map<ino_t, int> writers_;                               // cache file -> open for writing
  std::set<handle*> handles_;  // open files; the kernel may not release them all before an unmount
  std::mutex popMu_;                                            // one listing at a time
  std::map<std::string, std::string> twins_;  // names hidden from the engine -> the name it has there
  std::set<std::string> made_;                // made by programs through the mount (madeHere)

  std::mutex engMu_;
  std::shared_ptr<dc::FolderEngine> eng_;
  base::Context ctx_;
  base::CancelFunc stop_;

  std::mutex keepMu_;
  std::condition_variable keepCv_;
  std::deque<std::string> keepQueue_;
  std::vector<std::string> keepAfterPass_;  // queued by passed()
  int keepActive_ = 0;
  bool keepStop_ = false;
  std::thread keeper_;

  std::mutex tasksMu_;
  std::condition_variable tasksCv_;
  int tasks_ = 0;
};

// The path inside the folder for an absolute path below root, or nothing.
std::optional<std::string> inside(const std::string& root, const std::string& path);

}  // namespace klq::linux
