// The mount's own words on the FUSE device, beside libfuse's: libfuse reads the kernel's requests
// and writes the replies through these hooks, which
//  - ask the kernel for passthrough in the INIT reply, so that reads of content that is complete
//    here go straight to the cache file, without this process;
//  - put the passthrough flag and the cache file's backing id into OPEN replies;
//  - answer a read with bytes that are still in memory, without copying them once more.
// Kept apart from mount.cpp: the kernel's protocol header and libfuse's do not mix.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace klq::linux {

class Wire {
 public:
  // ask: whether to ask the kernel for passthrough (it needs CAP_SYS_ADMIN).
  explicit Wire(bool ask);
  ~Wire();
  Wire(const Wire&) = delete;
  Wire& operator=(const Wire&) = delete;

  // libfuse's device I/O: userdata is the session's, which attach named.
  static ssize_t Read(int fd, void* buf, size_t len, void* userdata);
  static ssize_t Writev(int fd, struct iovec* iov, int count, void* userdata);
  static ssize_t SpliceSend(int fdin, off_t* offin, int fdout, off_t* offout, size_t len, unsigned flags,
                            void* userdata);
  // The hooks find this connection by the session's userdata.
  void attach(void* userdata);

  // How the kernel does the I/O of one open file.
  enum class Mode : uint8_t {
    kCached,  // through this process and the kernel's page cache
    kPassed,  // straight to the cache file
    kDirect,  // through this process, beside other opens of the file that are passed through
  };
  struct Opened {
    uint64_t node = 0;
    Mode mode = Mode::kCached;
  };
  // The OPEN request being served on this thread opens cache file fd (inode ino): passed through
  // when it only reads content that is complete here, and nothing else has the file open through
  // the page cache. Call from the open handler; the reply carries the choice.
  Opened open(int fd, ino_t ino, bool readOnly, bool complete);
  // The kernel released an open file. True when it was the last one of its node and read through
  // the page cache while passthrough is on: the next open will be passed through, and the kernel
  // drops the node's cached pages then, unless they are dropped before.
  bool release(const Opened& o);

  // Answers the READ being served on this thread with these bytes; hold keeps them until the
  // reply is written. The read handler then replies with no data of its own.
  static void answer(std::vector<iovec> data, std::shared_ptr<void> hold);
  // Whether the current thread serves a request of this connection (answer works).
  static bool serving();

  // Whether the kernel agreed to passthrough, and opens passed through so far.
  bool passthrough() const { return agreed_.load(); }
  // Whether files opened for direct I/O may still be mapped (the kernel agreed at INIT).
  bool directMmap() const { return directMmap_.load(); }
  int64_t passed() const { return passed_.load(); }

 private:
  struct node {
    int backing = 0;  // the kernel's id of the cache file, while opens are passed through
    ino_t ino = 0;    // the cache file it names
    int passed = 0;   // opens passed through (or direct beside them)
    int cached = 0;   // opens through the page cache
  };
  void off(const char* why, int code);

  const bool ask_;
  void* userdata_ = nullptr;
  std::atomic<bool> offered_{false};  // the kernel's INIT offered passthrough
  std::atomic<bool> agreed_{false};
  std::atomic<bool> mmapOffered_{false};  // the kernel's INIT offered mappings of direct I/O files
  std::atomic<bool> directMmap_{false};
  std::atomic<uint64_t> init_{0};  // the INIT request's id, until its reply
  std::atomic<int64_t> passed_{0};
  std::mutex mu_;
  std::map<uint64_t, node> nodes_;
  std::atomic<bool> told_{false};  // the fallback was logged
};

}  // namespace klq::linux
