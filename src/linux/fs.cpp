// What programs do through the mount: the cache folder answers, placeholders fetch their content
// when read, on-demand folders are listed when opened, and changes reach the engine.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "base/log.h"
#include "linux/internal.h"

namespace klq::linux {

namespace {
constexpr std::string_view kPinName = "user.klq.pin";
constexpr std::string_view kStateName = "user.klq.state";
}  // namespace

// Fills an on-demand folder from the engine the first time it is needed. popMu_ is held
// throughout, so a second opener waits and then finds lazy cleared and returns. mu_ is taken only
// for the looks at the store, since Load may take long and Create is one of the folder's own Disk
// calls. Failures are logged, not returned: the caller goes on with what the cache folder has.
void Folder::populate(const std::string& dir) {
  std::lock_guard one(popMu_);
  std::string key;
  {
    std::lock_guard l(mu_);
    auto m = store_->get(dir);
    if (!m || !m->dir || !m->lazy || m->key.empty()) return;
    key = m->key;
  }
  auto eng = engine();
  if (!eng) return;
  // Bounds the wait for the server, because readdir takes popMu_ for any folder and would stand
  // still behind this load.
  auto [ctx, stop] = base::WithTimeout(ctx_, std::chrono::seconds(50));
  auto [loaded, err] = eng->Load(ctx, key);
  stop();
  if (err) {
    base::Logf("open folder %s: %v", dir, err);
    return;
  }
  // Create answers with one error per entry in the same order, so errs[i] belongs to
  // loaded.New[i]. A name already taken is expected here and not logged.
  auto errs = Create(dir, loaded.New);
  for (size_t i = 0; i < errs.size(); i++)
    if (errs[i] && !base::Is(errs[i], dc::ErrNameTaken))
      base::Logf("open folder %s: %s: %v", dir, loaded.New[i].Name, errs[i]);
  if (!loaded.New.empty()) {
    auto lost = eng->Gave(key);
    if (!lost.empty()) {
      base::Logf("folder %s did not take %d items, first %s", dir, lost.size(), lost[0]);
      if (nudge) nudge();
    }
  }
  // A stale listing leaves the folder lazy, so the next opening loads it again. The record is read
  // anew and its key compared because mu_ was free during the load: another folder may be at this
  // path by now.
  if (!loaded.Stale) {
    std::lock_guard l(mu_);
    if (auto m = store_->get(dir); m && m->key == key && m->lazy) {
      m->lazy = false;
      if (Error serr = store_->put(dir, *m)) base::Logf("open folder %s: %v", dir, serr);
    }
  }
  if (loaded.More && nudge) nudge();
}

// A program may ask for a path without ever listing its folder, so an on-demand parent is filled
// first; otherwise lstat would not find a name that is only on the server. The root has no parent
// to fill. The lazy check comes first so that ordinary lookups do not wait on popMu_.
int Folder::getattr(const std::string& path, struct stat* st) {
  if (!path.empty()) {
    std::string parent = dc::parentOf(path);
    bool lazy = false;
    {
      std::lock_guard l(mu_);
      auto m = store_->get(parent);
      lazy = m && m->lazy;
    }
    if (lazy) populate(parent);
  }
  if (::lstat(full(path).c_str(), st) != 0) return -errno;
  stamp(path, st);
  return 0;
}

// Takes mu_ itself, so it must be called without it. Folders, files whose content is here and
// records without a time keep what lstat gave.
void Folder::stamp(const std::string& path, struct stat* st) {
  if (S_ISDIR(st->st_mode)) return;
  std::lock_guard l(mu_);
  // While content arrives, the cache file's own time is the time of the last piece written.
  if (auto m = store_->get(path); m && !m->here && m->mtime > 0) {
    st->st_mtim = {time_t(m->mtime), 0};
    st->st_ctim = st->st_mtim;
  }
}

int Folder::readdir(const std::string& path, std::vector<std::string>& names) {
  populate(path);
  auto got = List(path);
  if (!got) return errnoOf(got.error());
  names = std::move(*got);
  return 0;
}

int Folder::open(const Caller& c, const std::string& path, int flags, handle** out) {
  bool writing = (flags & O_ACCMODE) != O_RDONLY;
  std::string at = full(path);
  // Each round looks at the file and its record afresh, because fetchAll runs without mu_ and both
  // may change meanwhile. Rounds 0 to 2 may fetch; if the content is still not here in round 3,
  // the open fails with -EIO.
  for (int round = 0;; round++) {
    std::unique_lock l(mu_);
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) return -errno;
    if (S_ISDIR(st.st_mode)) return -EISDIR;
    if (writing && !(st.st_mode & S_IWUSR)) return -EACCES;  // the read-only mark holds for everyone
    auto m = store_->get(path);
    std::shared_ptr<fetching> f;
    if (m && !m->here) {
      // The old content is about to be cut away, so nothing is downloaded: a running fetch is
      // stopped and the record says the content is here before the file is opened.
      if (writing && (flags & O_TRUNC)) {
        stopFetchLocked(m->key);
        m->here = true;
        if (Error err = store_->put(path, *m)) return errnoOf(err);
      } else if (writing) {
        // A change needs the whole content first.
        if (round > 2) return -EIO;
        l.unlock();
        if (Error err = fetchAll(path)) return errnoOf(err) == -ENOENT ? -ENOENT : -EIO;
        continue;
      } else {
        // A reader gets its handle at once, with the fetch attached; locate then waits for just
        // the range that each read needs.
        f = fetchLocked(path, *m);
      }
    }
    // lstat found the file under the same lock, so the flags that create it or insist on a new one
    // are taken out. O_TRUNC stays in, and this call does the truncating.
    int fd = ::open(at.c_str(), (flags & ~(O_CREAT | O_EXCL | O_NOCTTY)) | O_CLOEXEC);
    if (fd < 0) return -errno;
    auto h = new handle;
    h->fd = fd;
    h->ino = st.st_ino;
    h->writing = writing;
    h->own = c.own;
    h->fetch = std::move(f);
    // Counted by inode, so several writers of one file add up and a rename does not lose them;
    // release takes the count back.
    if (writing) writers_[st.st_ino]++;
    handles_.insert(h);
    // Emptying the file is a change even if no write follows, so the record is marked now and
    // release will report it.
    if (writing && (flags & O_TRUNC)) {
      h->wrote = true;
      changedLocked(path);
    }
    *out = h;
    return 0;
  }
}

int Folder::create(const Caller& c, const std::string& path, int flags, mode_t mode, handle** out) {
  {
    std::lock_guard l(mu_);
    if (clashLocked("create", path)) return -EEXIST;
    int fd = ::open(full(path).c_str(), flags | O_CREAT | O_CLOEXEC, mode);
    if (fd < 0) return -errno;
    struct stat st {};
    (void)::fstat(fd, &st);  // a descriptor just opened answers
    // A record left at this path by an earlier item would make the new file pass for its
    // placeholder.
    if (Error err = store_->drop(path)) base::Logf("create %s: %v", path, err);
    if (!c.own) madeLocked(path);
    auto h = new handle;
    h->fd = fd;
    h->ino = st.st_ino;
    h->writing = true;
    // Set from the start, so that release reports even a file that stays empty.
    h->wrote = true;
    h->own = c.own;
    writers_[st.st_ino]++;
    handles_.insert(h);
    *out = h;
  }
  if (!c.own)
    if (auto eng = engine()) eng->Came({path});
  return 0;
}

namespace {

// A read this far past what the stream has received starts a download of its own range, of
// kAhead bytes from a multiple of kAheadStep; the last kAheads of these are kept.
constexpr int64_t kFarAhead = 16 << 20, kAhead = 4 << 20, kAheadStep = 1 << 20;
// Three ranges of 4 MiB make at most 12 MiB listed for one fetch; a range pushed out of the list
// lives on only while someone still holds it.
constexpr size_t kAheads = 3;

// Pieces a reply is being sent from; let go when it is written.
struct pinning {
  // Keeps the fetch, and with it the list that owns the pieces, alive until the reply is written.
  std::shared_ptr<Folder::fetching> f;
  std::vector<Folder::fetching::piece*> pieces;
  ~pinning() {
    {
      std::lock_guard l(f->m);
      for (auto* p : pieces) {
        // While the fetch still runs, a piece without pins is left in held; only once it is done
        // does the last reply to let go erase the piece.
        if (--p->pins > 0 || !f->done) continue;
        // The fetch ended: its memory goes as the last replies from it are written.
        for (auto it = f->held.begin(); it != f->held.end(); ++it)
          if (it->get() == p) {
            f->held.erase(it);
            break;
          }
      }
    }
    f->cv.notify_all();
  }
};

}  // namespace

// Answers in one of two ways: out->mem lists memory to send, which out->hold keeps alive, or
// out->mem stays empty and the read goes to out->fd. A handle without a fetch, or a read from the
// end of the file on, goes straight to the descriptor.
int Folder::locate(handle* h, size_t size, int64_t off, span* out) {
  out->fd = h->fd;
  // Reads of one open file come on several threads at once: the handle is only read here.
  const auto& f = h->fetch;
  if (!f || off >= f->size) return 0;
  // Clipped to the file: 100 bytes asked at 950 of a 1000-byte file wait only for byte 1000, not
  // for 1050.
  const int64_t end = std::min<int64_t>(off + int64_t(size), f->size);
  std::unique_lock l(f->m);
  // Relies on held being an unbroken run of pieces in order of offset that ends at got, so
  // checking its first piece and got is enough.
  auto inMemory = [&] { return !f->held.empty() && f->held.front()->at <= off && f->got >= end; };
  // The download of a range ahead that holds the whole read, if one was started.
  auto ahead = [&]() -> fetching::ahead* {
    for (auto& a : f->far)
      if (a->at <= off && end <= a->end) return a.get();
    return nullptr;
  };
  for (;;) {
    if (f->have >= end || inMemory() || f->done) break;
    // Looked up again after each wait, since f->m was free meanwhile and another read may have
    // pushed the range out of the list.
    auto* a = ahead();
    if (a && a->at + a->got >= end) {
      out->mem.push_back({a->buf.get() + (off - a->at), size_t(end - off)});
      for (auto& p : f->far)
        if (p.get() == a) out->hold = p;
      return 0;
    }
    // With 10 MiB received, a read at 40.5 MiB is past the limit of 26 MiB and starts the range
    // from 40 to 44 MiB. As a range begins less than 1 MiB before the read, a read of up to 3 MiB
    // fits in it whole.
    if (!a && off >= f->got + kFarAhead) {
      // Far ahead of the stream (a seek): this range comes on a download of its own.
      auto n = std::make_shared<fetching::ahead>();
      n->at = off - off % kAheadStep;
      n->end = std::min(f->size, n->at + kAhead);
      n->buf.reset(new char[size_t(n->end - n->at)]);
      if (f->far.size() >= kAheads) f->far.pop_front();  // replies being sent from it keep it
      f->far.push_back(n);
      // If no thread can be started, the range stays listed as done with nothing received. The
      // read then finds it, starts no second one and waits for the stream instead.
      if (!task([this, f, n] { fetchAhead(f, n); })) n->done = true;
    }
    f->cv.wait(l);
  }
  if (inMemory()) {
    // Received but perhaps not in the cache file yet: the reply is sent from the pieces.
    auto pin = std::make_shared<pinning>();
    pin->f = f;
    for (auto& p : f->held) {
      // Takes only the part of each piece that the read covers: for bytes 50 to 150 over pieces of
      // 100 bytes, the last 50 of the first and the first 50 of the second.
      if (p->at >= end || p->at + int64_t(p->n) <= off) continue;
      int64_t from = std::max(off, p->at), to = std::min(end, p->at + int64_t(p->n));
      out->mem.push_back({p->buf.data() + (from - p->at), size_t(to - from)});
      p->pins++;
      pin->pieces.push_back(p.get());
    }
    out->hold = std::move(pin);
    return 0;
  }
  if (f->have < end) return -EIO;  // the fetch failed or was stopped
  return 0;
}

// The span lives until the return, so its memory stays held while it is copied.
long Folder::read(handle* h, char* buf, size_t size, int64_t off) {
  span s;
  if (int r = locate(h, size, off, &s)) return r;
  if (!s.mem.empty()) {
    size_t n = 0;
    for (auto& v : s.mem) {
      std::memcpy(buf + n, v.iov_base, v.iov_len);
      n += v.iov_len;
    }
    return long(n);
  }
  for (;;) {
    ssize_t r = ::pread(s.fd, buf, size, off_t(off));
    if (r < 0 && errno == EINTR) continue;
    return r < 0 ? -errno : long(r);
  }
}

// Called with mu_ held. Files without a record are local already, and a record that already says
// changed is not written to the store again.
void Folder::changedLocked(const std::string& path) {
  auto m = store_->get(path);
  if (!m || m->dir || (!m->inSync && m->modified && !m->unknown)) return;
  m->inSync = false;
  m->modified = true;
  m->unknown = false;  // what it holds now was written here
  if (Error err = store_->put(path, *m)) base::Logf("write %s: %v", path, err);
}

long Folder::write(const std::string& path, handle* h, const char* buf, size_t size, int64_t off) {
  ssize_t r;
  do r = ::pwrite(h->fd, buf, size, off_t(off));
  while (r < 0 && errno == EINTR);
  if (r < 0) return -errno;
  // Only the first write through a handle marks the record; later ones need neither mu_ nor the
  // store. The engine hears of the change at release.
  if (!h->wrote) {
    h->wrote = true;
    if (!path.empty()) {
      std::lock_guard l(mu_);
      changedLocked(path);
    }
  }
  return long(r);
}

int Folder::truncate(const Caller& c, const std::string& path, handle* h, int64_t size) {
  if (!path.empty()) {
    std::unique_lock l(mu_);
    auto m = store_->get(path);
    if (m && !m->dir && !m->here) {
      // Cutting to nothing needs no content. Any other size keeps bytes from the server, so the
      // whole content is fetched first, without mu_ because that waits for the download.
      if (size == 0) {
        stopFetchLocked(m->key);
        m->here = true;
        if (Error err = store_->put(path, *m)) return errnoOf(err);
      } else {
        l.unlock();
        if (Error err = fetchAll(path)) return -EIO;
      }
    }
  }
  int r = h ? ::ftruncate(h->fd, off_t(size)) : ::truncate(full(path).c_str(), off_t(size));
  if (r != 0) return -errno;
  if (h) h->wrote = true;
  if (!path.empty()) {
    {
      std::lock_guard l(mu_);
      changedLocked(path);
    }
    // With a handle, release will report the change; without one, nothing follows, so it is
    // reported here.
    if (!h && !c.own)
      if (auto eng = engine()) eng->Touch({path});
  }
  return 0;
}

int Folder::release(const Caller& c, const std::string& path, handle* h) {
  // Read before the handle is deleted, as they decide below whether the engine is told.
  bool wrote = h->wrote, own = c.own || h->own;
  {
    std::lock_guard l(mu_);
    if (h->writing)
      if (auto it = writers_.find(h->ino); it != writers_.end() && --it->second <= 0) writers_.erase(it);
    ::close(h->fd);
    handles_.erase(h);
  }
  delete h;
  if (wrote && !own && !path.empty())
    if (auto eng = engine()) eng->Touch({path});
  return 0;
}

size_t Folder::openFiles() {
  std::lock_guard l(mu_);
  return handles_.size();
}

int Folder::fsync(handle* h) { return ::fsync(h->fd) == 0 ? 0 : -errno; }

int Folder::mkdir(const Caller& c, const std::string& path, mode_t mode) {
  {
    std::lock_guard l(mu_);
    if (clashLocked("mkdir", path)) return -EEXIST;
    if (::mkdir(full(path).c_str(), mode) != 0) return -errno;
    // As in create, an old record must not describe the new folder.
    if (Error err = store_->drop(path)) base::Logf("mkdir %s: %v", path, err);
    if (!c.own) madeLocked(path);
  }
  if (!c.own)
    if (auto eng = engine()) eng->Came({path});
  return 0;
}

// The record is read under mu_, the engine is asked without it, and the removal takes it again.
// Files without a record are deleted without asking. The record goes only after the file did, so a
// refused or failed delete leaves the placeholder as it was.
int Folder::unlink(const Caller& c, const std::string& path) {
  std::optional<Mark> m;
  {
    std::lock_guard l(mu_);
    m = store_->get(path);
  }
  auto eng = engine();
  if (m && !c.own && eng && !eng->Allow(dc::Departure::deleted(m->key, path))) return -EACCES;
  {
    std::lock_guard l(mu_);
    if (::unlink(full(path).c_str()) != 0) return -errno;
    unhideLocked(path);
    if (m) stopFetchLocked(m->key);
    if (Error err = store_->drop(path)) base::Logf("delete %s: %v", path, err);
  }
  if (!c.own && eng) eng->Touch({path});
  return 0;
}

// Goes the same way as unlink, without a fetch to stop. A folder that still has something in it
// fails in ::rmdir, before its record is touched.
int Folder::rmdir(const Caller& c, const std::string& path) {
  std::optional<Mark> m;
  {
    std::lock_guard l(mu_);
    m = store_->get(path);
  }
  auto eng = engine();
  if (m && !c.own && eng && !eng->Allow(dc::Departure::deleted(m->key, path))) return -EACCES;
  {
    std::lock_guard l(mu_);
    if (::rmdir(full(path).c_str()) != 0) return -errno;
    unhideLocked(path);
    if (Error err = store_->drop(path)) base::Logf("delete %s: %v", path, err);
  }
  if (!c.own && eng) eng->Touch({path});
  return 0;
}

int Folder::rename(const Caller& c, const std::string& from, const std::string& to, unsigned flags) {
  // Other flags, such as swapping two names, are refused: the store's records are moved in one
  // direction only.
  if (flags & ~unsigned(RENAME_NOREPLACE)) return -EINVAL;
  std::optional<Mark> mf, mt;
  bool there = false;
  struct stat tst {};
  {
    std::lock_guard l(mu_);
    mf = store_->get(from);
    mt = store_->get(to);
    there = ::lstat(full(to).c_str(), &tst) == 0;
    // A name that differs from its own only in letter case is the file's own rename.
    if (clashLocked("rename", to, dc::parentOf(from) == dc::parentOf(to) ? nameOf(from) : "")) return -EEXIST;
  }
  auto eng = engine();
  if (!c.own && eng) {
    if (mf && !eng->Allow(dc::Departure::renamed(mf->key, from, to, mf->dir || mf->here))) return -EACCES;
    // Replacing a placeholder with another one counts as deleting it, so the engine is asked. A
    // file without a record in its place is taken as a new version of it, and no deletion is asked
    // for.
    if (there && mt && !mt->dir) {
      if (!(tst.st_mode & S_IWUSR)) return -EACCES;  // a read-only placeholder is not replaced
      if (mf && !eng->Allow(dc::Departure::deleted(mt->key, to))) return -EACCES;
    }
  }
  bool saved = false;  // a new version put in place of a placeholder, as editors save
  {
    std::lock_guard l(mu_);
    if (::renameat2(AT_FDCWD, full(from).c_str(), AT_FDCWD, full(to).c_str(), flags) != 0) return -errno;
    unhideLocked(from);
    if (!c.own) madeLocked(to);
    // Read again, because mu_ was free while the engine was asked.
    mt = store_->get(to);
    if (mt) stopFetchLocked(mt->key);
    Error err = store_->move(from, to);
    // An editor writes a.tmp, which has no record, and renames it over a.txt. The record a.txt had
    // is put back after the move, marked as changed, so the new content stays tied to the same
    // key.
    if (!err && there && mt && !mt->dir && !mf) {
      Mark m = *mt;
      m.here = true;
      m.inSync = false;
      m.modified = true;
      m.unknown = false;
      err = store_->put(to, m);
      saved = true;
    }
    if (err) base::Logf("move %s: %v", from, err);
  }
  if (!c.own && eng) {
    eng->Touch({from, to});
    // A saved version is a change to a known item, so Touch is enough; otherwise the target is
    // also announced as having come.
    if (!saved) eng->Came({to});
  }
  // The kernel may still hold pages of the file that was replaced.
  if (invalidate && there) invalidate(to);
  return 0;
}

int Folder::chmod(const Caller& c, const std::string& path, mode_t mode) {
  if (::chmod(full(path).c_str(), mode) != 0) return -errno;
  if (!c.own)
    if (auto eng = engine()) eng->Touch({path});
  return 0;
}

int Folder::utimens(const Caller& c, const std::string& path, const struct timespec tv[2]) {
  if (::utimensat(AT_FDCWD, full(path).c_str(), tv, AT_SYMLINK_NOFOLLOW) != 0) return -errno;
  if (!c.own)
    if (auto eng = engine()) eng->Touch({path});
  return 0;
}

int Folder::setxattr(const std::string& path, const std::string& name, const std::string& value) {
  if (name != kPinName) return -ENOTSUP;
  // "1" keeps the path here and "0" gives its content up; any other value is EINVAL.
  Error err = value == "1" ? Pin(path) : value == "0" ? Free(path) : osError("pin", path, EINVAL);
  return errnoOf(err);
}

long Folder::getxattr(const std::string& path, const std::string& name, char* buf, size_t size) {
  if (name != kStateName) return -ENODATA;
  std::string s = describe(path);
  if (s.empty()) return -ENOENT;
  // A size of 0 asks only for the length. For "pinned", size 0 gives 6, size 5 gives -ERANGE and
  // size 6 copies the text, without a closing zero byte.
  if (size == 0) return long(s.size());
  if (size < s.size()) return -ERANGE;
  std::copy(s.begin(), s.end(), buf);
  return long(s.size());
}

void Folder::madeLocked(const std::string& path) {
  // Enough for any first minutes; past it, files ask as found ones do.
  if (made_.size() < 100000) made_.insert(path);
}

bool Folder::madeHere(const std::string& path) {
  std::lock_guard l(mu_);
  // For a/b/c.txt this looks up a/b/c.txt, a/b and a, and stops before the root.
  for (std::string p = path; !p.empty(); p = dc::parentOf(p))
    if (made_.count(p)) return true;
  return false;
}

Folder::progress Folder::receiving() {
  // The fetches are copied so that mu_ is free again before the lock of each is taken in turn.
  std::vector<std::shared_ptr<fetching>> all;
  {
    std::lock_guard l(mu_);
    for (auto& [_, f] : fetches_) all.push_back(f);
  }
  progress best;
  for (auto& f : all) {
    std::lock_guard l(f->m);
    // Compares what is left, not the size: 90 of 100 bytes received loses to 20 of 50, with 10
    // left against 30. On a tie the one found first stays.
    if (f->done || (!best.path.empty() && f->size - f->got <= best.size - best.done)) continue;
    best = {f->path, f->got, f->size};
  }
  return best;
}

}  // namespace klq::linux
