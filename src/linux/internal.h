// Pieces the folder's files share.
#pragma once

#include <sys/stat.h>
#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "base/context.h"
#include "base/file.h"
#include "deskclient/names.h"
#include "linux/folder.h"
#include "linux/wire.h"

namespace klq::linux {

// A failed system call as an error that tests as ErrNotFound for a missing path.
inline Error osError(std::string step, const std::string& path, int code) {
  auto kind = code == ENOENT || code == ENOTDIR ? base::FileError::kMissing
              : code == EEXIST                  ? base::FileError::kExists
                                                : base::FileError::kOther;
  return base::Make<base::FileError>(std::move(step), path, code, std::generic_category().message(code), kind);
}

// -errno for a failure: its system code when it has one, EIO otherwise.
int errnoOf(const Error& err);

// Pieces of 1 MiB a download keeps in memory at most: the download runs on while the cache file's
// writes stall now and then, and readers a little behind find what they want still in memory.
constexpr int kFetchWindow = 32;

struct Folder::fetching {
  std::string key;
  std::string path;  // where the file was when the fetch began, for the log
  int64_t size = 0;
  int64_t mtime = 0;  // seconds, put back when the content is complete
  int fd = -1;       // the cache file, open for writing; owned by the transfer
  base::Context ctx;
  base::CancelFunc cancel;

  // A received part of the content, in memory until the cache file has it and no reply is being
  // sent from it.
  struct piece {
    std::vector<char> buf;
    int64_t at = 0;
    size_t n = 0;
    bool written = false;
    int pins = 0;  // replies being sent from it
  };

  std::mutex m;
  std::condition_variable cv;  // any change below
  int64_t have = 0;            // bytes from the start that are in the cache file
  int64_t got = 0;             // bytes from the start received: the ones past have are in held
  std::deque<std::unique_ptr<piece>> held;  // in order; the oldest may be written already
  std::vector<std::unique_ptr<piece>> spare;
  int made = 0;  // pieces allocated
  int64_t waitingAt = -1;  // have, while the download waits for room; -1 while it does not

  // A range far ahead of the stream, downloaded on its own for a read that would otherwise wait
  // for the stream to get there. Only read from: the stream still writes the cache file.
  struct ahead {
    int64_t at = 0, end = 0;
    std::unique_ptr<char[]> buf;  // end - at bytes
    int64_t got = 0;              // bytes from at received
    bool done = false;            // ended, complete or not
  };
  std::deque<std::shared_ptr<ahead>> far;  // the latest few, oldest first

  bool done = false;
  Error err;
};

// Where the bytes of a read come from: the cache file, or pieces of a download still in memory,
// held until the reply is sent.
struct Folder::span {
  int fd = -1;
  std::vector<iovec> mem;
  std::shared_ptr<void> hold;
};

struct Folder::handle {
  int fd = -1;
  ino_t ino = 0;
  bool writing = false;
  bool wrote = false;
  bool own = false;  // opened by this process: the kernel's release comes without the caller
  std::shared_ptr<fetching> fetch;  // while the content is coming
  Wire::Opened io;                  // how the kernel does its I/O (the mount's)
  std::atomic<int64_t> dropped{0};  // the kernel's cached pages below this are dropped (the mount's)
};

inline std::string nameOf(const std::string& path) {
  size_t cut = path.rfind('/');
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

// Whole seconds that 64-bit nanoseconds hold (from 1677 to 2262, as the engine reads local times):
// a server's time beyond them is taken as the nearest.
inline constexpr int64_t kMaxSeconds = INT64_MAX / 1'000'000'000 - 1;
inline int64_t clampSeconds(int64_t s) { return std::clamp<int64_t>(s, -kMaxSeconds, kMaxSeconds); }
inline int64_t nanos(const struct timespec& t) {
  return clampSeconds(int64_t(t.tv_sec)) * 1'000'000'000 + std::clamp<int64_t>(t.tv_nsec, 0, 999'999'999);
}

// Runs f on a thread of its own; disconnect waits for it. False when the folder is going away.
template <class F>
bool Folder::task(F&& f) {
  auto self = weak_from_this().lock();
  if (!self) return false;
  {
    std::lock_guard l(tasksMu_);
    tasks_++;
  }
  std::thread([self = std::move(self), f = std::forward<F>(f)]() mutable {
    f();
    std::lock_guard l(self->tasksMu_);
    self->tasks_--;
    self->tasksCv_.notify_all();
  }).detach();
  return true;
}

}  // namespace klq::linux
