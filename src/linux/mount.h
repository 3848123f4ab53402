// The folder mounted with FUSE: programs see the tree of the cache folder, with placeholders that
// fetch their content when read.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/error.h"
#include "linux/folder.h"
#include "linux/wire.h"

struct fuse;

namespace klq::linux {

class Mount {
 public:
  // Mounts the folder at dir (which Prepare checked) and serves it on threads of its own. Reads of
  // complete files go straight to the cache file where the kernel allows it, unless passthrough
  // is false.
  static Result<std::unique_ptr<Mount>> Start(std::shared_ptr<Folder> folder, const std::string& dir,
                                              bool passthrough = true);
  ~Mount();
  Mount(const Mount&) = delete;
  Mount& operator=(const Mount&) = delete;
  // Unmounts, waits for the requests in progress and lets the folder go.
  Error Stop();
  const std::string& dir() const { return dir_; }
  // Whether the kernel agreed to pass reads through (known once the mount answered its first
  // request), and how many opens were passed through so far.
  bool passthrough() const;
  int64_t passed() const;
  struct served;
  // Drops a node's pages in [off, off + len) from the kernel's cache (len 0: to the end), soon,
  // on a thread of the mount's.
  void drop(uint64_t node, int64_t off = 0, int64_t len = 0);

 private:
  Mount() = default;
  std::shared_ptr<Folder> folder_;
  std::string dir_;
  std::unique_ptr<Wire> wire_;
  std::unique_ptr<served> served_;
  void dropping();
  struct fuse* fuse_ = nullptr;
  std::thread loop_;
  std::thread dropper_;
  std::mutex dropMu_;
  std::condition_variable dropCv_;
  struct dropping_t {
    uint64_t node = 0;
    int64_t off = 0, len = 0;
  };
  std::deque<dropping_t> drops_;
  bool dropStop_ = false;
  bool stopped_ = false;
};

// Readies dir for a mount: creates it when missing, takes off a mount that a stopped run left
// behind, and refuses a folder that holds anything.
Error Prepare(const std::string& dir);
// Takes a mount off dir, lazily when it is busy.
Error Unmount(const std::string& dir);
// The mount point of the KL&Q folder that holds path, both as the mount table names them, or
// nothing when path is in none (links resolved).
std::optional<std::string> mountOf(const std::string& path);
// Whether FUSE works here: /dev/fuse opens and a mount can be made. The reason when not.
std::string Unavailable();

}  // namespace klq::linux
