// The folder's record, its content transfers and its keepers: content comes from the server
// through the engine, streamed into the cache file while programs read what has arrived.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <filesystem>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "deskclient/api.h"
#include "linux/internal.h"

namespace klq::linux {

namespace {

constexpr size_t kPiece = 1 << 20;  // written to the cache file and announced at once
constexpr int kTries = 4;

bool lastTry(const base::Context& ctx, const Error& err) {
  if (ctx.Done()) return true;
  if (base::Is(err, dc::ErrOtherVersion) || base::Is(err, dc::ErrNotSynced)) return true;
  const auto* s = base::As<dc::StatusError>(err);
  return s && s->Code >= 400 && s->Code <= 499;
}

const Error ErrShort = base::New("the download ended early");
const Error ErrNoRoom = base::New("no room on the disk for the content");

}  // namespace

Folder::Folder(std::string cache, std::unique_ptr<Store> store) : cache_(std::move(cache)), store_(std::move(store)) {
  auto [ctx, stop] = base::WithCancel(base::Context::Background());
  ctx_ = ctx;
  stop_ = stop;
}

Result<std::shared_ptr<Folder>> Folder::Open(const std::string& cache, const std::string& store) {
  std::error_code ec;
  std::filesystem::create_directories(cache, ec);
  if (ec) return base::Fail(osError("mkdir", cache, ec.value()));
  KLQ_TRY_ASSIGN(std::unique_ptr<Store> s, Store::Open(store));
  std::string root = cache;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  const bool lost = s->made();
  std::shared_ptr<Folder> f(new Folder(root, std::move(s)));
  KLQ_TRY(f->unknownFiles(lost));
  // Records whose item is gone, and content that a stopped run left half-fetched.
  std::vector<std::string> gone;
  std::vector<std::pair<std::string, Mark>> half;
  for (auto& [p, m] : f->store_->all()) {
    struct stat st {};
    if (::lstat(f->full(p).c_str(), &st) != 0 || bool(S_ISDIR(st.st_mode)) != m.dir)
      gone.push_back(p);
    else if (!m.dir && !m.here && !m.unknown)
      half.emplace_back(p, m);
  }
  for (auto& p : gone) KLQ_TRY(f->store_->drop(p));
  for (auto& [p, m] : half) {
    struct stat st {};
    if (::lstat(f->full(p).c_str(), &st) == 0 && st.st_blocks == 0) continue;
    base::Logf("%s was fetched in part: fetched again when read", p);
    KLQ_TRY(f->dropContentLocked(p, m));
  }
  for (auto& [p, m] : f->store_->all())
    if (m.pinned && !m.dir && !m.here) f->keepQueue_.push_back(p);
  f->findTwinsLocked("");
  f->keeper_ = std::thread([raw = f.get()] { raw->keep(); });  // joined by the destructor
  return f;
}

Error Folder::unknownFiles(bool lost) {
  std::error_code ec;
  std::vector<std::pair<std::string, Mark>> found;
  for (auto it = std::filesystem::recursive_directory_iterator(cache_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    std::string path = it->path().string().substr(cache_.size() + 1);
    if (!lost) {
      // With the store there, only a file that has no record and no byte of content at all: a
      // placeholder whose record a crash took, never a file of this computer's.
      if (st.st_size == 0 || store_->get(path)) continue;
      int fd = ::open(it->path().c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      const bool empty = ::lseek(fd, 0, SEEK_DATA) < 0 && errno == ENXIO;
      ::close(fd);
      if (!empty) continue;
    }
    Mark m;
    m.unknown = true;
    m.size = int64_t(st.st_size);
    m.mtime = int64_t(st.st_mtim.tv_sec);
    found.emplace_back(std::move(path), m);
  }
  if (ec) return osError("list", cache_, ec.value());
  if (found.empty()) return {};
  // Placeholders never fetched read as zeros, and fetches cut short as zeros past their end: none
  // of it may be taken for this computer's content, let alone sent.
  if (lost)
    base::Logf("the record of the placeholders was lost: the content of %d files is not known here, "
               "and they are fetched again",
               found.size());
  else
    base::Logf("%d files without content have no record: their content is not known here, and they are "
               "fetched again; the first is %s",
               found.size(), found[0].first);
  for (auto& [p, m] : found) KLQ_TRY(store_->put(p, m));
  return {};
}

Folder::~Folder() {
  stop_();
  {
    std::lock_guard l(keepMu_);
    keepStop_ = true;
  }
  keepCv_.notify_all();
  if (keeper_.joinable()) keeper_.join();
  disconnect();
  for (handle* h : handles_) {
    ::close(h->fd);
    delete h;
  }
}

std::string Folder::full(const std::string& path) const { return path.empty() ? cache_ : cache_ + "/" + path; }

void Folder::connect(std::shared_ptr<dc::FolderEngine> eng) {
  spare(eng);
  std::lock_guard l(engMu_);
  eng_ = std::move(eng);
}

void Folder::disconnect() {
  stop_();
  {
    std::lock_guard l(mu_);
    for (auto& [_, f] : fetches_) f->cancel();
  }
  {
    std::unique_lock l(tasksMu_);
    tasksCv_.wait(l, [&] { return tasks_ == 0; });
  }
  std::lock_guard l(engMu_);
  eng_.reset();
}

std::shared_ptr<dc::FolderEngine> Folder::engine() {
  std::lock_guard l(engMu_);
  return eng_;
}

std::shared_ptr<Folder::fetching> Folder::fetchLocked(const std::string& path, const Mark& m) {
  if (m.dir || m.here) return nullptr;
  if (m.unknown) {
    // Nothing on record says where its content comes from.
    auto f = std::make_shared<fetching>();
    f->path = path;
    f->size = m.size;
    f->err = dc::ErrNotSynced;
    f->done = true;
    return f;
  }
  if (auto it = fetches_.find(m.key); it != fetches_.end()) return it->second;
  auto f = std::make_shared<fetching>();
  f->key = m.key;
  f->path = path;
  f->size = m.size;
  f->mtime = m.mtime;
  auto [ctx, cancel] = base::WithCancel(ctx_);
  f->ctx = ctx;
  f->cancel = cancel;
  f->fd = ::open(full(path).c_str(), O_WRONLY | O_CLOEXEC);
  if (f->fd < 0 && errno == EACCES) {
    // A read-only placeholder is written by us all the same.
    std::string at = full(path);
    struct stat st {};
    if (::lstat(at.c_str(), &st) == 0 && ::chmod(at.c_str(), (st.st_mode & 07777) | S_IWUSR) == 0) {
      f->fd = ::open(at.c_str(), O_WRONLY | O_CLOEXEC);
      (void)::chmod(at.c_str(), st.st_mode & 07777);  // back as it was; the descriptor stays writable
    }
  }
  if (f->fd < 0) {
    f->err = osError("open", path, errno);
    f->done = true;
    return f;
  }
  if (ctx_.Done() || !task([this, f] { transfer(f); })) {
    ::close(f->fd);
    f->fd = -1;
    f->err = dc::ErrNotSynced;
    f->done = true;
    return f;
  }
  fetches_[m.key] = f;
  return f;
}

namespace {

// Writes the pieces of a download to the cache file on a thread of its own, in order, so that
// receiving and writing overlap. The pieces stay in memory until written, and after that until
// their room is needed: reads of them are answered from memory, so a reader keeps up with the
// download rather than with the cache file's writes.
class writer {
 public:
  using piece = Folder::fetching::piece;
  explicit writer(Folder::fetching& f) : f_(f) { t_ = std::thread([this] { run(); }); }
  ~writer() { (void)finish(); }
  writer(const writer&) = delete;
  writer& operator=(const writer&) = delete;

  // A piece to receive into, once there is room; none when a write failed.
  std::unique_ptr<piece> take() {
    std::unique_lock l(f_.m);
    for (bool waited = false;; waited = true) {
      if (err_) return nullptr;
      std::unique_ptr<piece> p;
      if (!f_.spare.empty()) {
        p = std::move(f_.spare.back());
        f_.spare.pop_back();
      } else if (f_.made < kWindow) {
        f_.made++;
        p = std::make_unique<piece>();
        p->buf.resize(kPiece);
      } else if (!f_.held.empty() && f_.held.front()->written && f_.held.front()->pins == 0) {
        p = std::move(f_.held.front());
        f_.held.pop_front();
      }
      if (p) {
        p->written = false;
        return p;
      }
      if (!waited) stalls++;
      f_.waitingAt = f_.have;
      f_.cv.wait(l);
      f_.waitingAt = -1;
    }
  }
  // The first n bytes of p, received at offset at: readable at once, written soon.
  void put(std::unique_ptr<piece> p, size_t n, int64_t at) {
    {
      std::lock_guard l(f_.m);
      if (n == 0) {
        f_.spare.push_back(std::move(p));
        return;
      }
      p->at = at;
      p->n = n;
      f_.held.push_back(std::move(p));
      f_.got = at + int64_t(n);
    }
    f_.cv.notify_all();
  }
  Error failed() {
    std::lock_guard l(f_.m);
    return err_;
  }
  // Writes what is received and ends the thread; the first failure.
  Error finish() {
    {
      std::lock_guard l(f_.m);
      end_ = true;
    }
    f_.cv.notify_all();
    if (t_.joinable()) t_.join();
    return failed();
  }

 private:
  static constexpr int kWindow = kFetchWindow;
  piece* next() {
    for (auto& p : f_.held)
      if (!p->written) return p.get();
    return nullptr;
  }
  void run() {
    for (;;) {
      piece* p;
      {
        std::unique_lock l(f_.m);
        f_.cv.wait(l, [&] { return next() || end_ || err_; });
        p = err_ ? nullptr : next();
        if (!p) return;
      }
      // Unwritten, the piece is neither recycled nor changed: it is read without the lock.
      Error err;
      const auto began = std::chrono::steady_clock::now();
      for (size_t w = 0; w < p->n && !err;) {
        ssize_t n = ::pwrite(f_.fd, p->buf.data() + w, p->n - w, off_t(p->at + int64_t(w)));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0)
          err = osError("write", f_.path, errno);
        else
          w += size_t(n);
      }
      writing += std::chrono::steady_clock::now() - began;
      {
        std::lock_guard l(f_.m);
        if (err) {
          err_ = err;
        } else {
          p->written = true;
          f_.have = p->at + int64_t(p->n);
        }
      }
      f_.cv.notify_all();
    }
  }

 public:
  std::chrono::steady_clock::duration writing{};  // in pwrite; read after finish
  int stalls = 0;                                 // times the download waited for room

 private:
  Folder::fetching& f_;
  bool end_ = false;  // under f_.m, as is err_
  Error err_;
  std::thread t_;
};

}  // namespace

void Folder::transfer(std::shared_ptr<fetching> f) {
  auto eng = engine();
  Error err = eng ? Error{} : dc::ErrNotSynced;
  int64_t pos = 0;
  const auto began = std::chrono::steady_clock::now();
  // The blocks up front: writes into allocated blocks run several times faster than into holes,
  // and a full disk shows now rather than midway. A crash leaves blocks in a file whose content
  // is not here, which the next start drops as half-fetched.
  if (f->size > 0 && ::fallocate(f->fd, 0, 0, off_t(f->size)) != 0 && errno == ENOSPC) {
    err = ErrNoRoom;
    // What it took before it failed goes back.
    if (::ftruncate(f->fd, 0) != 0 || ::ftruncate(f->fd, off_t(f->size)) != 0)
      base::Logf("fetch %s: %v", f->path, osError("truncate", f->path, errno));
  }
  writer out(*f);
  for (int i = 0; eng && !base::Is(err, ErrNoRoom) && i < kTries && pos < f->size; i++) {
    if (i > 0 && f->ctx.WaitFor(std::chrono::seconds(i))) break;
    auto body = eng->Open(f->ctx, f->key, pos, f->size - pos);
    if (!body) {
      err = body.error();
      if (lastTry(f->ctx, err)) break;
      continue;
    }
    err = {};
    while (pos < f->size && !err) {
      auto buf = out.take();
      if (!buf) {
        err = out.failed();
        break;
      }
      size_t got = 0, want = size_t(std::min<int64_t>(int64_t(buf->buf.size()), f->size - pos));
      while (got < want) {
        auto r = (*body)->Read(std::span<char>(buf->buf.data() + got, want - got));
        if (!r) {
          err = r.error();
          break;
        }
        if (*r == 0) {
          err = ErrShort;
          break;
        }
        got += *r;
      }
      out.put(std::move(buf), got, pos);
      pos += int64_t(got);
    }
    (*body)->Close();
    if (!err || lastTry(f->ctx, err) || base::As<base::FileError>(err)) break;
  }
  if (Error werr = out.finish(); werr && !err) err = werr;
  if (pos >= int64_t(64 * kPiece)) {
    // Where the time of a large fetch went, for anyone who wonders why reading was slow.
    using ms = std::chrono::milliseconds;
    const auto took = std::chrono::duration_cast<ms>(std::chrono::steady_clock::now() - began).count();
    base::Logf("fetch %s: %d bytes in %d ms (%d ms writing the cache file, %d waits for it)", f->path, pos,
               int64_t(took), int64_t(std::chrono::duration_cast<ms>(out.writing).count()), out.stalls);
  }
  if (!err && f->ctx.Done()) err = f->ctx.Err();
  if (!err && f->mtime > 0) {
    // The writes moved the cache file's time: the placed time goes back.
    struct timespec ts[2] = {{time_t(f->mtime), 0}, {time_t(f->mtime), 0}};
    if (::futimens(f->fd, ts) != 0) err = osError("utimes", f->path, errno);
  }
  ::close(f->fd);
  f->fd = -1;
  {
    std::lock_guard l(mu_);
    if (auto it = fetches_.find(f->key); it != fetches_.end() && it->second == f) fetches_.erase(it);
    if (!err) {
      if (auto p = store_->find(f->key)) {
        auto m = store_->get(*p);
        if (m && !m->here && m->size == f->size) {
          m->here = true;
          if (Error serr = store_->put(*p, *m)) base::Logf("fetch %s: %v", *p, serr);
        }
      }
    }
  }
  if (err && !f->ctx.Done()) {
    base::Logf("fetch %s at %d: %v", f->path, pos, err);
    if (nudge) nudge();
  }
  {
    std::lock_guard l(f->m);
    f->done = true;
    f->err = err;
    // The memory goes, but for pieces that replies are being sent from: they go after them.
    f->spare.clear();
    std::erase_if(f->held, [](const auto& p) { return p->pins == 0; });
    f->far.clear();
  }
  f->cv.notify_all();
}

void Folder::fetchAhead(std::shared_ptr<fetching> f, std::shared_ptr<void> opaque) {
  auto a = std::static_pointer_cast<fetching::ahead>(opaque);
  auto eng = engine();
  Error err = eng ? Error{} : dc::ErrNotSynced;
  if (eng) {
    auto body = eng->Open(f->ctx, f->key, a->at, a->end - a->at);
    if (!body) err = body.error();
    for (int64_t got = 0; body && !err && a->at + got < a->end;) {
      // Bytes past got are read by no one: they are written without the lock.
      auto r = (*body)->Read(std::span<char>(a->buf.get() + got, size_t(a->end - a->at - got)));
      if (!r || *r == 0) {
        err = r ? ErrShort : r.error();
        break;
      }
      got += int64_t(*r);
      {
        std::lock_guard l(f->m);
        a->got = got;
      }
      f->cv.notify_all();
    }
    if (body) (*body)->Close();
  }
  if (err && !f->ctx.Done()) base::Logf("fetch %s at %d, ahead of the stream: %v", f->path, a->at, err);
  {
    std::lock_guard l(f->m);
    a->done = true;
  }
  f->cv.notify_all();
}

Error Folder::fetchAll(const std::string& path) {
  std::shared_ptr<fetching> f;
  {
    std::lock_guard l(mu_);
    struct stat st {};
    if (::lstat(full(path).c_str(), &st) != 0) return osError("stat", path, errno);
    auto m = store_->get(path);
    if (!m || m->dir || m->here) return {};
    f = fetchLocked(path, *m);
  }
  std::unique_lock l(f->m);
  f->cv.wait(l, [&] { return f->done; });
  return f->err;
}

void Folder::stopFetchLocked(const std::string& key) {
  auto it = fetches_.find(key);
  if (it == fetches_.end()) return;
  it->second->cancel();
  fetches_.erase(it);
}

// --- keeping ---

void Folder::queueKeep(const std::string& path) {
  {
    std::lock_guard l(keepMu_);
    keepQueue_.push_back(path);
  }
  keepCv_.notify_all();
}

void Folder::keepAfterPass(const std::string& path) {
  std::lock_guard l(keepMu_);
  keepAfterPass_.push_back(path);
}

void Folder::passed() {
  {
    std::lock_guard l(keepMu_);
    if (keepAfterPass_.empty()) return;
    keepQueue_.insert(keepQueue_.end(), keepAfterPass_.begin(), keepAfterPass_.end());
    keepAfterPass_.clear();
  }
  keepCv_.notify_all();
}

void Folder::keep() {
  for (;;) {
    std::string path;
    {
      std::unique_lock l(keepMu_);
      keepCv_.wait(l, [&] { return keepStop_ || !keepQueue_.empty(); });
      if (keepStop_) return;
      path = keepQueue_.front();
      keepQueue_.pop_front();
      keepActive_++;
    }
    bool still = false;
    {
      std::lock_guard l(mu_);
      auto m = store_->get(path);
      still = m && m->pinned && !m->here && !m->dir;
    }
    if (still && engine()) {
      if (Error err = fetchAll(path); err && !ctx_.Done()) base::Logf("keep %s: %v", path, err);
    }
    std::lock_guard l(keepMu_);
    keepActive_--;
  }
}

int Folder::keeping() {
  std::lock_guard l(keepMu_);
  return int(keepQueue_.size()) + keepActive_;
}

Error Folder::Pin(const std::string& path) {
  std::vector<std::string> want;
  {
    std::lock_guard l(mu_);
    auto m = store_->get(path);
    if (!m && !path.empty()) return osError("pin", path, EINVAL);
    if (m) {
      m->pinned = true;
      KLQ_TRY(store_->put(path, *m));
      if (!m->dir && !m->here) want.push_back(path);
    }
    if (path.empty() || m->dir) {
      std::vector<std::pair<std::string, Mark>> kids;
      auto [a, b] = below(store_->all(), path);
      for (auto it = a; it != b; ++it) kids.emplace_back(it->first, it->second);
      for (auto& [p, k] : kids) {
        k.pinned = true;
        KLQ_TRY(store_->put(p, k));
        if (!k.dir && !k.here) want.push_back(p);
      }
    }
  }
  for (auto& p : want) queueKeep(p);
  return {};
}

Error Folder::Free(const std::string& path) {
  std::vector<std::string> dropped;
  Error changed;
  {
    std::lock_guard l(mu_);
    auto m = store_->get(path);
    if (!m && !path.empty()) return osError("free", path, EINVAL);
    std::vector<std::pair<std::string, Mark>> items;
    if (m) items.emplace_back(path, *m);
    if (path.empty() || m->dir) {
      auto [a, b] = below(store_->all(), path);
      for (auto it = a; it != b; ++it) items.emplace_back(it->first, it->second);
    }
    for (auto& [p, k] : items) {
      k.pinned = false;
      if (!k.dir && k.here && k.size > 0) {
        if (!k.inSync || k.modified) {
          if (p == path) changed = osError("free", path, EBUSY);
        } else {
          stopFetchLocked(k.key);
          KLQ_TRY(dropContentLocked(p, k));
          k.here = false;
          dropped.push_back(p);
        }
      }
      KLQ_TRY(store_->put(p, k));
    }
  }
  if (invalidate)
    for (auto& p : dropped) invalidate(p);
  return changed;
}

std::string Folder::describe(const std::string& path) {
  std::lock_guard l(mu_);
  struct stat st {};
  if (::lstat(full(path).c_str(), &st) != 0) return "";
  auto m = store_->get(path);
  if (!m) return "local";
  std::string s = m->inSync ? "in-sync" : "changed";
  s += m->dir ? (m->lazy ? " on-demand" : " listed") : (m->here ? " here" : " online");
  if (m->pinned) s += " pinned";
  if (fetches_.count(m->key)) s += " fetching";
  return s;
}

}  // namespace klq::linux
