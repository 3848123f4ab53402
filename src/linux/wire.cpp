#include "linux/wire.h"

#include <fcntl.h>
#include <linux/fuse.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "base/log.h"

namespace klq::linux {

namespace {

// What later versions of the protocol (7.40) add, as the kernel's uapi header lays it out; the
// installed header is older.
constexpr uint64_t kInitPassthrough = 1ull << 37;  // FUSE_PASSTHROUGH, in flags2 of INIT
constexpr uint32_t kOpenPassthrough = 1u << 7;     // FOPEN_PASSTHROUGH
constexpr uint64_t kInitDirectMmap = 1ull << 36;   // FUSE_DIRECT_IO_ALLOW_MMAP, in flags2 of INIT
// How deep file systems may stack below ours: the cache folder may itself be on an overlay.
constexpr uint32_t kStackDepth = 2;

struct init_out {  // fuse_init_out of 7.40: max_stack_depth took the first unused word
  uint32_t major;
  uint32_t minor;
  uint32_t max_readahead;
  uint32_t flags;
  uint16_t max_background;
  uint16_t congestion_threshold;
  uint32_t max_write;
  uint32_t time_gran;
  uint16_t max_pages;
  uint16_t map_alignment;
  uint32_t flags2;
  uint32_t max_stack_depth;
  uint32_t unused[6];
};
static_assert(sizeof(init_out) == sizeof(fuse_init_out));
static_assert(offsetof(init_out, flags2) == offsetof(fuse_init_out, flags2));

struct open_out {  // fuse_open_out of 7.40: the padding became the backing id
  uint64_t fh;
  uint32_t open_flags;
  int32_t backing_id;
};
static_assert(sizeof(open_out) == sizeof(fuse_open_out));

struct backing_map {
  int32_t fd;
  uint32_t flags;
  uint64_t padding;
};
constexpr unsigned long kBackingOpen = _IOW(FUSE_DEV_IOC_MAGIC, 1, backing_map);
constexpr unsigned long kBackingClose = _IOW(FUSE_DEV_IOC_MAGIC, 2, uint32_t);

// The request this thread serves, and what its reply is to carry beyond libfuse's.
struct serving_t {
  void* userdata = nullptr;
  Wire* wire = nullptr;
  int fd = -1;
  uint32_t opcode = 0;
  uint64_t unique = 0;
  uint64_t nodeid = 0;

  uint64_t openUnique = 0;  // an OPEN reply to be passed through
  uint32_t openFlags = 0;
  int32_t backing = 0;

  uint64_t dataUnique = 0;  // a READ reply answered with these bytes
  std::vector<iovec> data;
  std::shared_ptr<void> hold;

  void reset() {
    openUnique = 0;
    dataUnique = 0;
    data.clear();
    hold.reset();
  }
};
thread_local serving_t tl;

std::mutex regMu;
std::map<void*, Wire*>& registry() {
  static std::map<void*, Wire*> r;
  return r;
}

Wire* lookup(void* userdata) {
  if (tl.userdata == userdata && tl.wire) return tl.wire;
  std::lock_guard l(regMu);
  auto it = registry().find(userdata);
  tl.userdata = userdata;
  tl.wire = it == registry().end() ? nullptr : it->second;
  return tl.wire;
}

}  // namespace

Wire::Wire(bool ask) : ask_(ask) {}

Wire::~Wire() {
  std::lock_guard l(regMu);
  if (auto it = registry().find(userdata_); it != registry().end() && it->second == this) registry().erase(it);
}

void Wire::attach(void* userdata) {
  std::lock_guard l(regMu);
  userdata_ = userdata;
  registry()[userdata] = this;
}

ssize_t Wire::Read(int fd, void* buf, size_t len, void* userdata) {
  tl.reset();  // a reply that was never written lets go of what it held
  ssize_t n = ::read(fd, buf, len);
  if (n < ssize_t(sizeof(fuse_in_header))) {
    tl.opcode = 0;
    tl.unique = 0;
    return n;
  }
  fuse_in_header in;
  std::memcpy(&in, buf, sizeof(in));
  Wire* w = lookup(userdata);
  tl.fd = fd;
  tl.opcode = in.opcode;
  tl.unique = in.unique;
  tl.nodeid = in.nodeid;
  if (w && in.opcode == FUSE_INIT && size_t(n) >= sizeof(in) + offsetof(fuse_init_in, flags2) + sizeof(uint32_t)) {
    fuse_init_in ii;
    std::memcpy(&ii, static_cast<char*>(buf) + sizeof(in), offsetof(fuse_init_in, flags2) + sizeof(uint32_t));
    uint64_t flags = ii.flags;
    if (flags & FUSE_INIT_EXT) flags |= uint64_t(ii.flags2) << 32;
    w->offered_ = (flags & kInitPassthrough) != 0;
    w->mmapOffered_ = (flags & kInitDirectMmap) != 0;
    w->init_ = in.unique;
  }
  return n;
}

ssize_t Wire::Writev(int fd, struct iovec* iov, int count, void*) {
  if (count < 1 || iov[0].iov_len < sizeof(fuse_out_header)) return ::writev(fd, iov, count);
  auto* out = static_cast<fuse_out_header*>(iov[0].iov_base);

  if (tl.dataUnique && out->unique == tl.dataUnique) {
    if (out->error == 0) {
      // libfuse's own part of the reply is empty: the bytes follow the header.
      std::vector<iovec> v;
      v.reserve(tl.data.size() + 1);
      v.push_back(iov[0]);
      size_t total = sizeof(fuse_out_header);
      for (auto& d : tl.data) {
        v.push_back(d);
        total += d.iov_len;
      }
      out->len = uint32_t(total);
      ssize_t r = ::writev(fd, v.data(), int(v.size()));
      int code = errno;
      tl.reset();
      errno = code;
      return r;
    }
    tl.reset();
  }

  open_out o;
  if (tl.openUnique && out->unique == tl.openUnique) {
    if (out->error == 0 && count >= 2 && iov[1].iov_len == sizeof(o)) {
      std::memcpy(&o, iov[1].iov_base, sizeof(o));
      // A file passed through takes no other flags (no keeping of the page cache).
      o.open_flags = (o.open_flags & (FOPEN_DIRECT_IO | FOPEN_NOFLUSH | FOPEN_PARALLEL_DIRECT_WRITES)) | tl.openFlags;
      o.backing_id = tl.backing;
      iov[1].iov_base = &o;
    }
    tl.openUnique = 0;
  }

  init_out io;
  Wire* w = tl.wire;
  if (w && w->init_ && out->unique == w->init_) {
    w->init_ = 0;
    if (out->error == 0 && count >= 2 && iov[1].iov_len == sizeof(io)) {
      std::memcpy(&io, iov[1].iov_base, sizeof(io));
      if (!w->ask_) {
        w->off("not allowed to name backing files (it takes CAP_SYS_ADMIN)", 0);
      } else if (!w->offered_) {
        w->off("the kernel does not offer it", 0);
      } else if (io.flags & FUSE_WRITEBACK_CACHE) {
        w->off("the write-back cache is on", 0);
      } else {
        io.flags |= FUSE_INIT_EXT;
        io.flags2 |= uint32_t(kInitPassthrough >> 32);
        io.max_stack_depth = kStackDepth;
        iov[1].iov_base = &io;
        w->agreed_ = true;
      }
      if (w->mmapOffered_) {
        io.flags |= FUSE_INIT_EXT;
        io.flags2 |= uint32_t(kInitDirectMmap >> 32);
        iov[1].iov_base = &io;
        w->directMmap_ = true;
      }
    }
  }
  return ::writev(fd, iov, count);
}

ssize_t Wire::SpliceSend(int fdin, off_t* offin, int fdout, off_t* offout, size_t len, unsigned flags, void*) {
  return ::splice(fdin, offin, fdout, offout, len, flags);
}

Wire::Opened Wire::open(int fd, ino_t ino, bool readOnly, bool complete) {
  Opened o;
  if (tl.wire != this || tl.opcode != FUSE_OPEN) return o;
  o.node = tl.nodeid;
  uint32_t flags = 0;
  int32_t backing = 0;
  std::lock_guard l(mu_);
  node& n = nodes_[o.node];
  if (n.passed > 0) {
    // Every open of a file that is passed through must name the same backing file; one that
    // writes, or reads content that is not complete here, does its I/O through us all the same.
    flags = kOpenPassthrough;
    backing = n.backing;
    o.mode = readOnly && complete && n.ino == ino ? Mode::kPassed : Mode::kDirect;
    if (o.mode == Mode::kDirect) flags |= FOPEN_DIRECT_IO;
    n.passed++;
  } else if (readOnly && complete && n.cached == 0 && agreed_) {
    backing_map map{fd, 0, 0};
    int id = ::ioctl(tl.fd, kBackingOpen, &map);
    if (id > 0) {
      n.backing = id;
      n.ino = ino;
      n.passed = 1;
      o.mode = Mode::kPassed;
      flags = kOpenPassthrough;
      backing = id;
    } else {
      int code = errno;
      // Refused for this file only (too deep a stack, no descriptors left), or for all of them.
      if (code != ELOOP && code != EMFILE && code != ENFILE && code != ENOMEM) {
        off("the kernel refused a backing file", code);
      } else {
        base::Logf("a read of node %d goes through the page cache: %s", int64_t(o.node), std::strerror(code));
      }
      n.cached++;
    }
  } else {
    n.cached++;
  }
  if (flags) {
    tl.openUnique = tl.unique;
    tl.openFlags = flags;
    tl.backing = backing;
  }
  if (o.mode == Mode::kPassed) passed_++;
  return o;
}

bool Wire::release(const Opened& o) {
  if (!o.node) return false;
  std::lock_guard l(mu_);
  auto it = nodes_.find(o.node);
  if (it == nodes_.end()) return false;
  node& n = it->second;
  if (o.mode == Mode::kCached) {
    n.cached--;
  } else if (--n.passed == 0) {
    uint32_t id = uint32_t(n.backing);
    // Off the loop's threads the kernel drops the ids with the mount.
    if (tl.wire == this && tl.fd >= 0) (void)::ioctl(tl.fd, kBackingClose, &id);
    n.backing = 0;
  }
  if (n.passed > 0 || n.cached > 0) return false;
  nodes_.erase(it);
  return o.mode == Mode::kCached && agreed_;
}

void Wire::answer(std::vector<iovec> data, std::shared_ptr<void> hold) {
  tl.dataUnique = tl.unique;
  tl.data = std::move(data);
  tl.hold = std::move(hold);
}

bool Wire::serving() { return tl.wire && tl.opcode == FUSE_READ; }

void Wire::off(const char* why, int code) {
  agreed_ = false;
  if (told_.exchange(true)) return;
  if (code)
    base::Logf("reads of complete files go through this process: passthrough is off (%s: %s)", why,
               std::strerror(code));
  else
    base::Logf("reads of complete files go through this process: passthrough is off (%s)", why);
}

}  // namespace klq::linux
