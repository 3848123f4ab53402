// The engine's Disk operations on the cache folder and the placeholder store.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_set>

#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "linux/internal.h"
#include "tr/tr.h"

namespace klq::linux {

namespace {

// A file of the cache folder opened for reading.
class localFile final : public dc::LocalFile {
 public:
  localFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~localFile() override { (void)Close(); }
  Error Close() override {
    if (fd_ < 0) return {};
    // The descriptor is forgotten before it is closed, so the destructor after an explicit Close
    // does nothing, and a number the system has since reused is not closed by mistake. On Linux an
    // interrupted close has already released the descriptor, hence EINTR counts as success.
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0 && errno != EINTR) return osError("close", path_, errno);
    return {};
  }
  // Asks the open descriptor, not the path, so the answer stays about this file even after a
  // rename or removal. After Close it fails with EBADF.
  Result<now> Now() override {
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) return base::Fail(osError("stat", path_, fd_ < 0 ? EBADF : errno));
    return now{int64_t(st.st_size), nanos(st.st_mtim)};
  }
  // Repeats pread until buf is full or the file ends, so a count below buf.size() means the end
  // was reached: 10 bytes asked at offset 95 of a 100-byte file give 5. An error discards what was
  // read before it.
  Result<size_t> ReadAt(std::span<char> buf, int64_t offset) override {
    size_t done = 0;
    while (done < buf.size()) {
      ssize_t r = ::pread(fd_, buf.data() + done, buf.size() - done, off_t(offset + int64_t(done)));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return base::Fail(osError("read", path_, errno));
      if (r == 0) break;
      done += size_t(r);
    }
    return done;
  }

 private:
  int fd_;
  std::string path_;
};

// A name must stay a single path component: a slash would reach into another folder, and a NUL
// byte would cut the path short at c_str().
bool validName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// Sets access and modification time alike, in whole seconds. Zero or a negative value leaves the
// file's times as they are and is no error.
Error setTimes(int fd, const std::string& path, int64_t seconds) {
  if (seconds <= 0) return {};
  seconds = clampSeconds(seconds);
  struct timespec ts[2] = {{time_t(seconds), 0}, {time_t(seconds), 0}};
  if (::futimens(fd, ts) != 0) return osError("utimes", path, errno);
  return {};
}

}  // namespace

// Turns an error into the negative number that FUSE operations return. A FileError's own code is
// preferred; otherwise only "not found" keeps its meaning, and the rest becomes EIO.
int errnoOf(const Error& err) {
  if (!err) return 0;
  if (const auto* f = base::As<base::FileError>(err)) return -f->Code();
  if (base::Is(err, base::ErrNotFound)) return -ENOENT;
  return -EIO;
}

// Compares text only and resolves no links. With root "/a/b/", the path "/a/b/c/" gives "c" and
// "/a/b" gives an empty string, while "/a/bc" gives nothing because the prefix is tested with its
// slash.
std::optional<std::string> inside(const std::string& root, const std::string& path) {
  std::string r = root;
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  if (path == r) return std::string();
  if (!path.starts_with(r + "/")) return std::nullopt;
  std::string rest = path.substr(r.size() + 1);
  while (!rest.empty() && rest.back() == '/') rest.pop_back();
  return rest;
}

// Ties a file or folder already on disk to the server's entry, provided it is still what the
// caller saw. The mark is written last, so a refusal or failure before that leaves the store as it
// was.
Error Folder::Adopt(const std::string& path, const dc::Entry& ent, const dc::Local& seen) {
  std::lock_guard l(mu_);
  struct stat st {};
  if (::lstat(full(path).c_str(), &st) != 0) return osError("stat", path, errno);
  bool dir = S_ISDIR(st.st_mode);
  // The kind must match, and for a file also the size and the time to the nanosecond: a difference
  // means it changed after the caller looked. A folder's size and time are not compared.
  if (dir != ent.Dir || (!dir && (int64_t(st.st_size) != seen.Size || nanos(st.st_mtim) != seen.MTime)))
    return dc::ErrInUse;
  // A writer may change the file right after the comparison above, so a positive count for this
  // inode refuses it even when size and time match.
  if (auto w = writers_.find(st.st_ino); w != writers_.end() && w->second > 0) return dc::ErrInUse;
  Mark m = store_->get(path).value_or(Mark{});
  auto parent = store_->get(dc::parentOf(path));
  // Read before the flag is cleared below, since the choice further down still depends on it.
  const bool unknown = m.unknown && !dir;
  m.key = ent.Key;
  m.dir = dir;
  m.inSync = m.here = true;
  m.modified = m.lazy = m.unknown = false;
  // A pin can only be gained here: the file's own is kept, and one on the parent is inherited.
  m.pinned = m.pinned || (parent && parent->pinned);
  m.size = dir ? 0 : int64_t(st.st_size);
  m.mtime = dir ? 0 : int64_t(st.st_mtim.tv_sec);
  if (unknown) {
    // Content not known here is the entry's, to be fetched: what the cache file holds goes.
    m.here = m.size == 0;
    m.mtime = clampSeconds(ent.MTime);
    KLQ_TRY(dropContentLocked(path, m));
  }
  return store_->put(path, m);
}

// Renames the file and then removes its mark, so that it no longer counts as placed. Move takes
// mu_ itself, which is why the lock is taken only after it returns.
Error Folder::Aside(const std::string& path, const std::string& to) {
  KLQ_TRY(Move(path, to));
  base::Logf("%s is kept as %s", path, to);
  std::lock_guard l(mu_);
  struct stat st {};
  // Only the owner's write bit is added: 0444 becomes 0644.
  if (::lstat(full(to).c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && !(st.st_mode & S_IWUSR))
    (void)::chmod(full(to).c_str(), (st.st_mode & 07777) | S_IWUSR);  // the next Stat tells either way
  auto m = store_->get(to);
  if (!m) return {};
  if (m->unknown) return {};  // still nothing of this computer's: it stays unsent
  if (m->dir) {
    // Only the folder itself stops being placed.
    auto keep = store_->all();
    KLQ_TRY(store_->drop(to));
    // Dropping the folder's mark takes those below it along, so they are put back from the copy
    // made beforehand; a and b point into that copy.
    auto [a, b] = below(keep, to);
    for (auto it = a; it != b; ++it) KLQ_TRY(store_->put(it->first, it->second));
    return {};
  }
  return store_->drop(to);
}

// Returns one result per entry, in the order of ents. A failed entry does not stop the ones after
// it, but a dir that is missing or no folder gives them all the same error.
std::vector<Error> Folder::Create(const std::string& dir, const std::vector<dc::Entry>& ents) {
  std::vector<Error> out(ents.size());
  std::vector<std::string> keep;
  {
    std::lock_guard l(mu_);
    struct stat st {};
    if (::lstat(full(dir).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      Error err = osError("create in", dir, errno ? errno : ENOTDIR);
      for (auto& e : out) e = err;
      return out;
    }
    auto parent = store_->get(dir);
    bool pinned = parent && parent->pinned;
    // The names here as the server compares them, read once for the whole listing.
    std::unordered_set<std::string> taken;
    if (DIR* d = ::opendir(full(dir).c_str())) {
      while (struct dirent* de = ::readdir(d)) taken.insert(base::FoldKey(de->d_name));
      ::closedir(d);
    }
    for (size_t i = 0; i < ents.size(); i++) {
      const dc::Entry& e = ents[i];
      if (!validName(e.Name)) {
        out[i] = osError("create", dc::joinPath(dir, e.Name), EINVAL);
        continue;
      }
      std::string path = dc::joinPath(dir, e.Name), at = full(path);
      // lstat catches the exact name; the set catches one that differs on disk but has the same
      // fold key. As insert also records the name, the second of two such entries in one listing
      // is refused too.
      if (::lstat(at.c_str(), &st) == 0 || !taken.insert(base::FoldKey(e.Name)).second) {
        out[i] = dc::ErrNameTaken;
        continue;
      }
      Mark m;
      m.key = e.Key;
      m.dir = e.Dir;
      m.inSync = true;
      m.pinned = pinned;
      if (e.Dir) {
        if (::mkdir(at.c_str(), 0755) != 0) {
          out[i] = errno == EEXIST ? dc::ErrNameTaken : osError("mkdir", path, errno);
          continue;
        }
        m.here = true;
        m.lazy = e.Lazy;
      } else {
        // O_EXCL refuses a file that appeared since the lstat above. A new file's mode does not
        // limit the descriptor that creates it, so size and time can be set even at 0444.
        int fd = ::open(at.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, e.Write ? 0644 : 0444);
        if (fd < 0) {
          out[i] = errno == EEXIST ? dc::ErrNameTaken : osError("create", path, errno);
          continue;
        }
        Error err;
        // Extending the empty file gives a placeholder its full size without storing data:
        // programs see the real length before a byte is fetched.
        if (e.Size > 0 && ::ftruncate(fd, off_t(e.Size)) != 0) err = osError("truncate", path, errno);
        // Comes after the resize, which would otherwise set the modification time to now.
        if (!err) err = setTimes(fd, path, e.MTime);
        ::close(fd);
        // A placeholder with the wrong size or time would have no mark and look like a user's own
        // file, so it is removed again.
        if (err) {
          ::unlink(at.c_str());
          out[i] = err;
          continue;
        }
        // An empty file has nothing to fetch and is complete at once.
        m.here = e.Size == 0;
        m.size = e.Size;
        m.mtime = clampSeconds(e.MTime);
        if (pinned && !m.here) keep.push_back(path);
      }
      out[i] = store_->put(path, m);
    }
  }
  // Pinned files that still lack content are handed on only after the block above has released
  // mu_.
  for (auto& p : keep) keepAfterPass(p);
  return out;
}

// An empty key means that the file exists but has no mark; a missing file is an error instead.
Result<std::string> Folder::Key(const std::string& path) {
  std::lock_guard l(mu_);
  struct stat st {};
  if (::lstat(full(path).c_str(), &st) != 0) return base::Fail(osError("stat", path, errno));
  auto m = store_->get(path);
  return m ? m->key : std::string();
}

Result<std::vector<std::string>> Folder::List(const std::string& path) {
  std::vector<std::string> out;
  std::lock_guard l(mu_);
  DIR* d = ::opendir(full(path).c_str());
  if (!d) return base::Fail(osError("open", path, errno));
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    // Hidden names are left out, so an empty list does not prove that the folder on disk is empty.
    if (n != "." && n != ".." && !hiddenLocked(dc::joinPath(path, n))) out.push_back(std::move(n));
  }
  ::closedir(d);
  return out;
}

Error Folder::Move(const std::string& from, const std::string& to) {
  std::lock_guard l(mu_);
  // The old name is passed along only when the parent stays the same, since only then does it
  // stand among the names that the new one could clash with.
  if (!twinLocked(to, dc::parentOf(from) == dc::parentOf(to) ? nameOf(from) : "").empty()) return dc::ErrNameTaken;
  // The kernel checks and renames in one step, so a file that appears at the target meanwhile is
  // not overwritten. The marks follow only after success.
  if (::renameat2(AT_FDCWD, full(from).c_str(), AT_FDCWD, full(to).c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST) return dc::ErrNameTaken;
    return osError("move", from, errno);
  }
  return store_->move(from, to);
}

// Content is fetched in full before the file is opened, because the unfetched part of a
// placeholder would read as zeros.
Result<std::unique_ptr<dc::LocalFile>> Folder::Open(const std::string& path) {
  KLQ_TRY(fetchAll(path));
  int fd = ::open(full(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(osError("open", path, errno));
  return std::unique_ptr<dc::LocalFile>(std::make_unique<localFile>(fd, path));
}

Error Folder::Remove(const std::string& path) {
  std::lock_guard l(mu_);
  std::string at = full(path);
  struct stat st {};
  if (::lstat(at.c_str(), &st) != 0) return osError("stat", path, errno);
  // rmdir takes only an empty folder, so whatever is still inside survives and is reported as
  // ErrOwnFiles.
  if (S_ISDIR(st.st_mode)) {
    if (::rmdir(at.c_str()) != 0) {
      if (errno == ENOTEMPTY || errno == EEXIST) return dc::ErrOwnFiles;
      return osError("remove", path, errno);
    }
    return store_->drop(path);
  }
  auto m = store_->get(path);
  // A file with no mark, or with changes not yet in sync, may hold the only copy of its content
  // and is not deleted. One marked unknown may go.
  if (!m || !(m->inSync || m->unknown)) return dc::ErrChangedHere;
  stopFetchLocked(m->key);
  if (::unlink(at.c_str()) != 0) return osError("remove", path, errno);
  return store_->drop(path);
}

Error Folder::SetWrite(const std::string& path, bool write) {
  std::lock_guard l(mu_);
  struct stat st {};
  std::string at = full(path);
  if (::lstat(at.c_str(), &st) != 0) return osError("stat", path, errno);
  mode_t mode = st.st_mode & 07777;
  // Granting adds the owner's bit only, while refusing clears all three: 0664 becomes 0444, and
  // granting again gives 0644.
  mode = write ? (mode | S_IWUSR) : (mode & ~mode_t(0222));
  if (::chmod(at.c_str(), mode) != 0) return osError("chmod", path, errno);
  return {};
}

// Only sets the lazy flag in the mark and touches nothing on disk. A path without a mark gives
// ENOENT, a file ENOTDIR, and a pinned folder is refused.
Error Folder::Sleep(const std::string& path) {
  std::lock_guard l(mu_);
  auto m = store_->get(path);
  if (!m || !m->dir) return osError("sleep", path, m ? ENOTDIR : ENOENT);
  if (m->pinned) return tr::Error("папка хранится на этом компьютере");
  m->lazy = true;
  return store_->put(path, *m);
}

Result<dc::Local> Folder::Stat(const std::string& path) {
  std::lock_guard l(mu_);
  struct stat st {};
  if (::lstat(full(path).c_str(), &st) != 0) return base::Fail(osError("stat", path, errno));
  dc::Local out;
  out.Name = nameOf(path);
  out.Dir = S_ISDIR(st.st_mode);
  if (!out.Dir) {
    out.Size = int64_t(st.st_size);
    out.MTime = nanos(st.st_mtim);
  }
  // The default for a file without a mark: what is on disk is all there is of it.
  out.Here = true;
  if (auto m = store_->get(path)) {
    out.Key = m->key;
    out.Ours = true;
    out.InSync = m->inSync;
    out.Here = out.Dir || m->here;
    // Uses the Here just computed, which is true for folders, so only a file can be untouched.
    out.Untouched = !out.InSync && !out.Here && !m->modified;
    // The placed time; a file whose content is not known here has no other than its own.
    if (!out.Dir && !m->modified && !m->here && !m->unknown && m->mtime > 0)
      out.MTime = clampSeconds(m->mtime) * 1'000'000'000;
  }
  return out;
}

// Turns a file into a placeholder for the entry's new version, unless it holds changes of its own.
// Afterwards the kernel's copy is dropped, and a pinned file is handed on to be kept here.
Error Folder::Update(const std::string& path, const dc::Entry& ent) {
  bool keepIt = false;
  {
    std::lock_guard l(mu_);
    auto m = store_->get(path);
    if (!m || !(m->inSync || m->unknown)) return dc::ErrChangedHere;
    std::string at = full(path);
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) return osError("stat", path, errno);
    // For a folder only the key changes; size, time and mode are left alone.
    if (S_ISDIR(st.st_mode)) {
      m->key = ent.Key;
      return store_->put(path, *m);
    }
    // Must come before the key is replaced: the running fetch is found by the old one.
    stopFetchLocked(m->key);
    m->key = ent.Key;
    m->size = ent.Size;
    m->mtime = clampSeconds(ent.MTime);
    m->here = ent.Size == 0;
    m->modified = m->unknown = false;
    m->inSync = true;
    KLQ_TRY(dropContentLocked(path, *m));
    // Set after the content is dropped, since that step needs write access and may put the old
    // mode back.
    if (::chmod(at.c_str(), ent.Write ? 0644 : 0444) != 0) return osError("chmod", path, errno);
    KLQ_TRY(store_->put(path, *m));
    keepIt = m->pinned && !m->here;
  }
  // Called outside mu_ and after the new mark is stored, so what is read again is the new version.
  // The hook is empty once the mount has stopped.
  if (invalidate) invalidate(path);
  if (keepIt) keepAfterPass(path);
  return {};
}

// Empties the file but leaves it at m.size with m.mtime, using the values already set in m. Both
// callers hold mu_ and store the mark only after this succeeds.
Error Folder::dropContentLocked(const std::string& path, const Mark& m) {
  std::string at = full(path);
  int fd = ::open(at.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0 && errno == EACCES) {
    // A read-only placeholder: the mark comes back with its content gone.
    struct stat st {};
    if (::lstat(at.c_str(), &st) == 0 && ::chmod(at.c_str(), (st.st_mode & 07777) | S_IWUSR) == 0) {
      fd = ::open(at.c_str(), O_WRONLY | O_CLOEXEC);
      (void)::chmod(at.c_str(), st.st_mode & 07777);  // the caller sets the mode it wants
    }
  }
  if (fd < 0) return osError("open", path, errno);
  Error err;
  // Cutting to zero first discards every old byte. Going straight from 10 bytes to 4 would keep
  // the first 4 of the old content, where a placeholder should hold only zeros.
  if (::ftruncate(fd, 0) != 0 || ::ftruncate(fd, off_t(m.size)) != 0) err = osError("truncate", path, errno);
  if (!err) err = setTimes(fd, path, m.mtime);
  ::close(fd);
  return err;
}

}  // namespace klq::linux
