#define FUSE_USE_VERSION 312
#include "linux/mount.h"

#include <dirent.h>
#include <fcntl.h>
#include <fuse3/fuse.h>
#include <fuse3/fuse_lowlevel.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "linux/internal.h"

namespace klq::linux {

namespace {

}  // namespace

// What the mount's operations work with.
struct Mount::served {
  Folder* folder;
  Wire* wire;
  Mount* mount;
};

namespace {

Mount::served& served() { return *static_cast<Mount::served*>(fuse_get_context()->private_data); }
constexpr blksize_t kPreferredIo = 1 << 20;

Folder& folder() { return *served().folder; }
// The kernel names the calling thread; a thread of this process is this process.
Caller caller() {
  pid_t pid = fuse_get_context()->pid;
  if (pid == ::getpid()) return Caller{true};
  if (pid <= 0) return Caller{false};
  std::string task = "/proc/self/task/" + std::to_string(pid);
  return Caller{::access(task.c_str(), F_OK) == 0};
}
std::string rel(const char* p) {
  if (!p) return {};
  while (*p == '/') p++;
  return p;
}
Folder::handle* handleOf(fuse_file_info* fi) { return fi ? reinterpret_cast<Folder::handle*>(fi->fh) : nullptr; }

void* opInit(fuse_conn_info* conn, fuse_config* cfg) {
  // The engine changes the cache folder beneath the kernel: nothing about names or attributes is
  // cached; content is, until the folder drops it (invalidate) or the size or time change.
  cfg->entry_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->negative_timeout = 0;
  // Without this, FUSE renames a deleted but still open file to a hidden name, and the folder
  // would take that for a rename by a program.
  cfg->hard_remove = 1;
  cfg->nullpath_ok = 0;  // the current path of an open file, for the changes it reports
  cfg->use_ino = 0;
  conn->want |= (conn->capable & (FUSE_CAP_SPLICE_WRITE | FUSE_CAP_SPLICE_MOVE));
  conn->max_readahead = 1 << 20;  // large reads while a file streams in
  // Otherwise every read of cached content asks for the attributes first (they are never cached):
  // the folder drops cached content itself when it changes.
  conn->want &= ~unsigned(FUSE_CAP_AUTO_INVAL_DATA);
  // What init returns becomes the private data of later requests, so it must be the Folder again
  // or folder() breaks.
  return fuse_get_context()->private_data;
}

int opGetattr(const char* path, struct stat* st, fuse_file_info* fi) {
  int r = 0;
  if (auto* h = handleOf(fi)) r = ::fstat(h->fd, st) == 0 ? 0 : -errno;
  else r = folder().getattr(rel(path), st);
  // Programs size their reads by this: large reads mean few requests through the mount.
  if (r == 0 && S_ISREG(st->st_mode)) st->st_blksize = kPreferredIo;
  return r;
}

int opReaddir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
  std::vector<std::string> names;
  if (int r = folder().readdir(rel(path), names)) return r;
  fill(buf, ".", nullptr, 0, fuse_fill_dir_flags(0));
  fill(buf, "..", nullptr, 0, fuse_fill_dir_flags(0));
  for (auto& n : names)
    if (fill(buf, n.c_str(), nullptr, 0, fuse_fill_dir_flags(0))) break;
  return 0;
}

int opOpen(const char* path, fuse_file_info* fi) {
  Folder::handle* h = nullptr;
  if (int r = folder().open(caller(), rel(path), fi->flags, &h)) return r;
  fi->fh = reinterpret_cast<uint64_t>(h);
  // Content that is complete here, opened to be read, is read by the kernel from the cache file
  // itself when it can (passthrough); writes still come here, for the folder to see.
  h->io = served().wire->open(h->fd, h->ino, !h->writing, !h->fetch);
  // The kernel keeps what it read: the folder drops it when the content changes beneath it.
  fi->keep_cache = 1;
  // While the content streams in, reads come straight here and are answered from the pieces in
  // memory, without a second copy through the kernel's cache. Only where mappings of such a file
  // still work: otherwise running or mapping a file on its first open would fail.
  if (h->fetch && served().wire->directMmap()) fi->direct_io = 1, fi->keep_cache = 0;
  return 0;
}

int opCreate(const char* path, mode_t mode, fuse_file_info* fi) {
  Folder::handle* h = nullptr;
  if (int r = folder().create(caller(), rel(path), fi->flags, mode, &h)) return r;
  fi->fh = reinterpret_cast<uint64_t>(h);
  return 0;
}

// While a file streams in for a reader, the kernel's cached pages more than this far behind its
// reads are dropped, in steps of the second: the cache file has them, and later opens read it.
constexpr int64_t kBehind = 32 << 20, kStep = 64 << 20;

int opReadBuf(const char*, fuse_bufvec** bufp, size_t size, off_t off, fuse_file_info* fi) {
  Folder::span s;
  auto* h = handleOf(fi);
  if (int r = folder().locate(h, size, off, &s)) return r;
  if (h->fetch && h->io.mode == Wire::Mode::kCached && h->io.node && served().wire->passthrough()) {
    int64_t from = h->dropped.load(), to = int64_t(off) - kBehind;
    if (to - from >= kStep && h->dropped.compare_exchange_strong(from, to))
      served().mount->drop(h->io.node, from, to - from);
  }
  auto* v = static_cast<fuse_bufvec*>(std::malloc(sizeof(fuse_bufvec)));
  if (!v) return -ENOMEM;
  if (!s.mem.empty() && Wire::serving()) {
    // Bytes still in memory go into the reply as they are; libfuse's part of it stays empty.
    *v = FUSE_BUFVEC_INIT(0);
    Wire::answer(std::move(s.mem), std::move(s.hold));
  } else if (!s.mem.empty()) {
    size_t n = 0;
    for (auto& m : s.mem) n += m.iov_len;
    *v = FUSE_BUFVEC_INIT(n);
    v->buf[0].mem = std::malloc(n);
    if (!v->buf[0].mem) {
      std::free(v);
      return -ENOMEM;
    }
    n = 0;
    for (auto& m : s.mem) {
      std::memcpy(static_cast<char*>(v->buf[0].mem) + n, m.iov_base, m.iov_len);
      n += m.iov_len;
    }
  } else {
    *v = FUSE_BUFVEC_INIT(size);
    v->buf[0].flags = fuse_buf_flags(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
    v->buf[0].fd = s.fd;
    v->buf[0].pos = off;
  }
  *bufp = v;
  return 0;
}

int opWrite(const char* path, const char* buf, size_t size, off_t off, fuse_file_info* fi) {
  return int(folder().write(rel(path), handleOf(fi), buf, size, off));
}

int opTruncate(const char* path, off_t size, fuse_file_info* fi) {
  return folder().truncate(caller(), rel(path), handleOf(fi), size);
}

int opRelease(const char* path, fuse_file_info* fi) {
  auto* h = handleOf(fi);
  if (h && served().wire->release(h->io)) {
    bool complete = !h->fetch;
    if (h->fetch) {
      std::lock_guard l(h->fetch->m);
      complete = h->fetch->done && !h->fetch->err;
    }
    // The next open reads the cache file itself: the pages this one left in the kernel go now,
    // on a thread of ours, rather than in that open.
    if (complete) served().mount->drop(h->io.node);
  }
  return folder().release(caller(), rel(path), h);
}
int opFsync(const char*, int, fuse_file_info* fi) { return folder().fsync(handleOf(fi)); }
int opFlush(const char*, fuse_file_info*) { return 0; }
int opMkdir(const char* path, mode_t mode) { return folder().mkdir(caller(), rel(path), mode); }
int opUnlink(const char* path) { return folder().unlink(caller(), rel(path)); }
int opRmdir(const char* path) { return folder().rmdir(caller(), rel(path)); }
int opRename(const char* from, const char* to, unsigned flags) {
  return folder().rename(caller(), rel(from), rel(to), flags);
}
int opChmod(const char* path, mode_t mode, fuse_file_info*) { return folder().chmod(caller(), rel(path), mode); }
int opChown(const char* path, uid_t uid, gid_t gid, fuse_file_info*) {
  return ::lchown((folder().cache() + "/" + rel(path)).c_str(), uid, gid) == 0 ? 0 : -errno;
}
int opUtimens(const char* path, const struct timespec tv[2], fuse_file_info*) {
  return folder().utimens(caller(), rel(path), tv);
}
int opSetxattr(const char* path, const char* name, const char* value, size_t size, int) {
  return folder().setxattr(rel(path), name, std::string(value, size));
}
int opGetxattr(const char* path, const char* name, char* value, size_t size) {
  return int(folder().getxattr(rel(path), name, value, size));
}
int opListxattr(const char*, char*, size_t) { return 0; }
int opStatfs(const char*, struct statvfs* st) {
  return ::statvfs(folder().cache().c_str(), st) == 0 ? 0 : -errno;
}
int opAccess(const char* path, int mask) {
  return ::access((folder().cache() + "/" + rel(path)).c_str(), mask) == 0 ? 0 : -errno;
}

const fuse_operations* operations() {
  static const fuse_operations ops = [] {
    fuse_operations o{};
    o.init = opInit;
    o.getattr = opGetattr;
    o.readdir = opReaddir;
    o.open = opOpen;
    o.create = opCreate;
    o.read_buf = opReadBuf;
    o.write = opWrite;
    o.truncate = opTruncate;
    o.release = opRelease;
    o.fsync = opFsync;
    o.flush = opFlush;
    o.mkdir = opMkdir;
    o.unlink = opUnlink;
    o.rmdir = opRmdir;
    o.rename = opRename;
    o.chmod = opChmod;
    o.chown = opChown;
    o.utimens = opUtimens;
    o.setxattr = opSetxattr;
    o.getxattr = opGetxattr;
    o.listxattr = opListxattr;
    o.statfs = opStatfs;
    o.access = opAccess;
    return o;
  }();
  return &ops;
}

// Runs a program with its arguments and waits; its exit status.
int run(const std::vector<std::string>& argv) {
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

Result<std::unique_ptr<Mount>> Mount::Start(std::shared_ptr<Folder> folder, const std::string& dir,
                                            bool passthrough) {
  std::unique_ptr<Mount> m(new Mount());
  m->folder_ = std::move(folder);
  m->dir_ = dir;
  // Naming backing files to the kernel takes CAP_SYS_ADMIN; without it the page cache serves.
  m->wire_ = std::make_unique<Wire>(passthrough && ::geteuid() == 0);
  m->served_ = std::make_unique<served>(served{m->folder_.get(), m->wire_.get(), m.get()});
  std::vector<std::string> opts = {"klq-sync", "-o", "fsname=klq,subtype=klq,default_permissions"};
  std::vector<char*> argv;
  for (auto& o : opts) argv.push_back(o.data());
  fuse_args args = FUSE_ARGS_INIT(int(argv.size()), argv.data());
  // default_permissions: the kernel checks modes; the folder adds the read-only mark for root.
  m->fuse_ = fuse_new(&args, operations(), sizeof(fuse_operations), m->served_.get());
  fuse_opt_free_args(&args);
  if (!m->fuse_) return base::Fail(base::New("FUSE did not start"));
  if (fuse_mount(m->fuse_, dir.c_str()) != 0) {
    fuse_destroy(m->fuse_);
    m->fuse_ = nullptr;
    return base::Fail(base::Errorf("mount %s failed", dir));
  }
  struct fuse* f = m->fuse_;
  // libfuse reads and writes the device through the wire, which adds what libfuse cannot say.
  static const fuse_custom_io io = {Wire::Writev, Wire::Read, nullptr, Wire::SpliceSend};
  struct fuse_session* se = fuse_get_session(f);
  m->wire_->attach(f);
  if (fuse_session_custom_io(se, &io, fuse_session_fd(se)) != 0) base::Logf("the mount's own device I/O is off");
  Folder* raw = m->folder_.get();
  raw->invalidate = [f](const std::string& path) { (void)fuse_invalidate_path(f, ("/" + path).c_str()); };
  m->dropper_ = std::thread([raw = m.get()] { raw->dropping(); });
  m->loop_ = std::thread([f] {
    fuse_loop_config* cfg = fuse_loop_cfg_create();
    // Threads of their own device descriptors: one shared descriptor makes them queue for it.
    fuse_loop_cfg_set_clone_fd(cfg, 1);
    fuse_loop_cfg_set_max_threads(cfg, 8);
    fuse_loop_cfg_set_idle_threads(cfg, 2);
    int r = fuse_loop_mt(f, cfg);
    fuse_loop_cfg_destroy(cfg);
    if (r != 0) base::Logf("the mount's loop ended: %d", r);
  });
  return m;
}

Mount::~Mount() { (void)Stop(); }

bool Mount::passthrough() const { return wire_->passthrough(); }

void Mount::drop(uint64_t node, int64_t off, int64_t len) {
  {
    std::lock_guard l(dropMu_);
    drops_.push_back({node, off, len});
  }
  dropCv_.notify_all();
}

void Mount::dropping() {
  for (;;) {
    dropping_t d;
    {
      std::unique_lock l(dropMu_);
      dropCv_.wait(l, [&] { return dropStop_ || !drops_.empty(); });
      if (dropStop_) return;
      d = drops_.front();
      drops_.pop_front();
    }
    (void)fuse_lowlevel_notify_inval_inode(fuse_get_session(fuse_), fuse_ino_t(d.node), d.off, d.len);
  }
}
int64_t Mount::passed() const { return wire_->passed(); }

Error Mount::Stop() {
  if (stopped_ || !fuse_) return {};
  stopped_ = true;
  folder_->invalidate = nullptr;
  {
    std::lock_guard l(dropMu_);
    dropStop_ = true;
  }
  dropCv_.notify_all();
  if (dropper_.joinable()) dropper_.join();
  fuse_exit(fuse_);
  Error err = Unmount(dir_);
  if (loop_.joinable()) loop_.join();
  fuse_unmount(fuse_);
  fuse_destroy(fuse_);
  fuse_ = nullptr;
  return err;
}

Error Unmount(const std::string& dir) {
  if (::geteuid() == 0) {
    // EINVAL says that dir is not a mount point, which is the wanted result. If programs still use
    // the mount, MNT_DETACH takes it out of the tree at once and the kernel finishes when they let
    // go. Users other than root go through fusermount3, where -z does the same.
    if (::umount2(dir.c_str(), 0) == 0 || errno == EINVAL) return {};
    if (::umount2(dir.c_str(), MNT_DETACH) == 0) return {};
    return osError("unmount", dir, errno);
  }
  if (run({"fusermount3", "-u", "-q", dir}) == 0) return {};
  if (run({"fusermount3", "-u", "-z", "-q", dir}) == 0) return {};
  return base::Errorf("unmount %s: fusermount3 failed", dir);
}

Error Prepare(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno == ENOTCONN || errno == ECONNABORTED) {
      base::Logf("%s was left mounted by a run that stopped: taken off", dir);
      KLQ_TRY(Unmount(dir));
    } else if (errno != ENOENT) {
      return osError("stat", dir, errno);
    }
  }
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return osError("mkdir", dir, ec.value());
  DIR* d = ::opendir(dir.c_str());
  if (!d) return osError("open", dir, errno);
  bool empty = true;
  while (struct dirent* e = ::readdir(d))
    if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) empty = false;
  ::closedir(d);
  if (!empty)
    return base::Errorf(
        "%s is not empty: the folder is mounted only over an empty folder. Files saved there while klq-sync was "
        "stopped are not sent: move them aside, start klq-sync run again, and move them into the mounted folder to "
        "send them",
        dir);
  return {};
}

std::optional<std::string> mountOf(const std::string& path) {
  std::error_code ec;
  auto real = std::filesystem::canonical(path, ec);
  if (ec) return std::nullopt;
  std::ifstream table("/proc/self/mounts");
  // "source dir type options ...", with spaces and the like in dir as octal escapes.
  auto unescape = [](const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
      if (s[i] == '\\' && i + 3 < s.size() && std::isdigit((unsigned char)s[i + 1]) &&
          std::isdigit((unsigned char)s[i + 2]) && std::isdigit((unsigned char)s[i + 3])) {
        out += char((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
        i += 3;
      } else {
        out += s[i];
      }
    }
    return out;
  };
  std::optional<std::string> best;
  for (std::string line; std::getline(table, line);) {
    std::istringstream in(line);
    std::string src, dir, type;
    if (!(in >> src >> dir >> type) || type != "fuse.klq") continue;
    dir = unescape(dir);
    if (inside(dir, real.string()) && (!best || dir.size() > best->size())) best = dir;
  }
  return best;
}

std::string Unavailable() {
  // Opening the device tests both that it exists and that this user may use it; an empty answer
  // means that the open succeeded.
  int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::string("/dev/fuse: ") + std::strerror(errno);
  ::close(fd);
  return {};
}

}  // namespace klq::linux
