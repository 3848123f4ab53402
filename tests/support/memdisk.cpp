/*
 * Simulates a synced folder as a tree of nodes in memory, guarded by one mutex, with placeholders
 * whose content is fetched only when a file is opened or read. The sync engine's operations each
 * pass through callLocked first, which counts and logs the call and may answer with a planned stop
 * or fault before the tree is touched. The user's actions work on the same tree but skip that
 * step, so they are neither counted nor made to fail. Helpers ending in Locked expect mu_ to be
 * held, whereas hydrate takes it itself and lets go of it while content is fetched.
 */
#include "support/memdisk.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <string_view>

#include "base/format.h"
#include "base/text.h"

namespace klq::testing {

using base::Errorf;
using base::FoldKey;
using dc::ErrChangedHere;
using dc::ErrInUse;
using dc::ErrNameTaken;
using dc::ErrNotFound;
using dc::ErrOwnFiles;

// The map key is the folded name and it.name keeps the spelling, so lookups ignore letter case
// while listings show the name as given. Whoever changes it.name must move the map entry too, or
// the node can no longer be found.
struct MemDisk::Node {
  Item it;
  std::map<std::string, std::shared_ptr<Node>> kids;  // by upper-cased name
};

namespace {

constexpr int64_t kSecond = 1'000'000'000;

// The names of a relative path; nullopt for a malformed one ("/a", "a/", "a//b").
std::optional<std::vector<std::string>> split(const std::string& path) {
  std::vector<std::string> out;
  // An empty path means the folder itself and gives an empty list, which callers must tell apart
  // from nullopt.
  if (path.empty()) return out;
  // For "a/b" the first round takes "a" and sets start to 2, the second takes "b" and returns. For
  // "a/" the second round finds an empty name, hence nullopt.
  for (std::size_t start = 0;;) {
    const std::size_t slash = path.find('/', start);
    std::string name = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (name.empty()) return std::nullopt;
    out.push_back(std::move(name));
    if (slash == std::string::npos) return out;
    start = slash + 1;
  }
}

std::string join(const std::string& dir, const std::string& name) { return dir.empty() ? name : dir + "/" + name; }

// What Windows refuses as a file name, so that a test sees an engine that makes illegal names.
bool legal(std::string_view name) {
  // The limit counts UTF-16 units, not bytes or characters: a character outside the basic plane
  // counts as two.
  if (name.empty() || name.back() == ' ' || name.back() == '.' || base::Utf16Len(name) > 255) return false;
  if (!base::ValidUtf8(name)) return false;
  // The cast matters where char is signed: bytes of multi-byte UTF-8 characters would be negative
  // there and be taken for control characters.
  for (const char c : name)
    if (static_cast<unsigned char>(c) < 0x20 || std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos)
      return false;
  return true;
}

Error notFound(const char* op, const std::string& path) { return Errorf("%s %q: %w", op, path, ErrNotFound); }

}  // namespace

const char* OpName(Op op) {
  // Indexed by the value of the Op, so the names must stay in the order of the enumerators.
  static constexpr const char* names[kOps] = {"Adopt", "Aside", "Create",   "Key",   "List", "Move",
                                              "Open",  "Remove", "SetWrite", "Sleep", "Stat", "Update"};
  return names[static_cast<std::size_t>(op)];
}

// A handle on a node, not on a path: it follows the file through renames and sees later writes to
// it. It keeps a plain pointer to the disk and locks the disk's mutex even when destroyed, so the
// disk must outlive it.
class MemDisk::File : public dc::LocalFile {
 public:
  File(MemDisk* disk, std::shared_ptr<Node> node) : disk_(disk), node_(std::move(node)) {}
  ~File() override { (void)Close(); }  // closing in memory cannot fail

  Error Close() override {
    std::lock_guard lock(disk_->mu_);
    // Closing twice, or closing and then destroying, lowers the count of open files once only.
    if (!closed_) --disk_->open_;
    closed_ = true;
    return {};
  }

  Result<now> Now() override {
    std::lock_guard lock(disk_->mu_);
    if (closed_) return base::Fail(base::New("file closed"));
    return now{node_->it.size, node_->it.mtime};
  }

  Result<size_t> ReadAt(std::span<char> buf, int64_t offset) override {
    std::lock_guard lock(disk_->mu_);
    if (closed_) return base::Fail(base::New("file closed"));
    if (offset < 0) return base::Fail(base::New("negative offset"));
    const std::string& data = node_->it.data;
    // Reading at or past the end gives 0 bytes, not an error. The check also keeps the subtraction
    // below from wrapping around. With 10 bytes of data, offset 8 and a buffer of 4, 2 bytes are
    // copied.
    if (static_cast<uint64_t>(offset) >= data.size()) return size_t{0};
    const size_t n = std::min(buf.size(), data.size() - static_cast<size_t>(offset));
    std::memcpy(buf.data(), data.data() + offset, n);
    return n;
  }

 private:
  MemDisk* disk_;
  std::shared_ptr<Node> node_;  // an open file stays readable when it is deleted meanwhile
  bool closed_ = false;
};

MemDisk::MemDisk() : root_(std::make_shared<Node>()), clock_(1'700'000'000 * kSecond) {
  root_->it.dir = true;
  root_->it.ours = true;
  root_->it.inSync = true;
  root_->it.here = true;
}

MemDisk::~MemDisk() = default;

// --- helpers (mu_ held) ---

const Error MemDisk::ErrStopped = base::New("the folder was stopped");

// The gate of each engine operation, called before anything else while mu_ is held. Calls it
// refuses are counted and logged as well, so a test sees the attempt.
Error MemDisk::callLocked(Op op, const std::string& path) {
  ++calls_[static_cast<std::size_t>(op)];
  log_.push_back(std::string(OpName(op)) + " " + path);
  // With left_ at 2, two calls get through and the third and all later ones fail with ErrStopped,
  // until stopAfter sets another value. A call that then fails for a bad path or a fault has still
  // used up one.
  if (left_) {
    if (*left_ == 0) return Errorf("%s %q: %w", OpName(op), path, ErrStopped);
    --*left_;
  }
  // Windows would take "a//b" or "a/", but the engine never makes such paths: show it.
  if (!split(path)) return Errorf("%s: malformed path %q", OpName(op), path);
  return faultLocked(op, path, false);
}

// Gives the first planned fault that fits, in the order they were added, or no error. With
// onlyPath, faults planned without a path are passed over.
Error MemDisk::faultLocked(Op op, const std::string& path, bool onlyPath) {
  const std::string key = FoldKey(path);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->op != op) continue;
    // Create needs onlyPath: a fault without a path has had its chance in callLocked for the whole
    // call and must not hit single entries too. A fault for "d/x" does not match the call on "d",
    // but does match the entry "x" in it.
    if (it->path ? *it->path != key : onlyPath) continue;
    // Copied first, because erasing the fault destroys the error it holds.
    Error err = it->err;
    if (it->once) faults_.erase(it);
    return err;
  }
  return {};
}

// Null stands for a malformed path, a missing name and a path that leads through a file alike. An
// empty path gives the root.
std::shared_ptr<MemDisk::Node> MemDisk::findLocked(const std::string& path) const {
  const auto names = split(path);
  if (!names) return nullptr;
  std::shared_ptr<Node> n = root_;
  for (const std::string& name : *names) {
    if (!n->it.dir) return nullptr;
    const auto it = n->kids.find(FoldKey(name));
    if (it == n->kids.end()) return nullptr;
    n = it->second;
  }
  return n;
}

// Finds the folder that holds path and puts the last name into *name; that last name need not
// exist yet. The pointer is owned by the tree, so use it only while mu_ is held.
Result<MemDisk::Node*> MemDisk::parentLocked(const std::string& path, std::string* name) const {
  const auto names = split(path);
  if (!names) return base::Fail(Errorf("malformed path %q", path));
  if (names->empty()) return base::Fail(base::New("the folder itself has no parent"));
  *name = names->back();
  // For "a/b/c" the parent is "a/b"; for "a" there is no slash and the parent is the root.
  const std::size_t slash = path.rfind('/');
  const std::shared_ptr<Node> parent = findLocked(slash == std::string::npos ? "" : path.substr(0, slash));
  if (!parent || !parent->it.dir) return base::Fail(notFound("parent of", path));
  return parent.get();
}

Error MemDisk::moveLocked(const std::string& from, const std::string& to) {
  const std::shared_ptr<Node> src = from.empty() ? nullptr : findLocked(from);
  if (!src) return notFound("move", from);
  std::string name;
  KLQ_TRY_ASSIGN(Node* dst, parentLocked(to, &name));
  if (!legal(name)) return Errorf("move to %q: invalid name", to);
  Node* oldParent = nullptr;
  {
    std::string ignored;
    // Cannot fail here: from was found above and is not the root, so it has a parent.
    oldParent = *parentLocked(from, &ignored);
  }
  const std::string key = FoldKey(name);
  // Renaming "a.txt" to "A.txt" in one folder gives the same key and finds the node itself. That
  // is no clash, and the map entry can stay.
  if (const auto it = dst->kids.find(key); it != dst->kids.end()) {
    if (it->second != src) return Errorf("move %q to %q: %w", from, to, ErrNameTaken);
    src->it.name = name;  // only the letter case changes
    return {};
  }
  // A folder cannot go below itself.
  const std::string fromKey = FoldKey(from) + "/";
  // The slashes added to both sides keep whole names apart: "a" may move to "ab", since "AB/" does
  // not start with "A/", but not to "a/b", since "A/B/" does.
  if (src->it.dir && (FoldKey(to) + "/").starts_with(fromKey)) return Errorf("move %q into itself", from);
  // Must come before the new name is set, as the old key is worked out from the old name.
  oldParent->kids.erase(FoldKey(src->it.name));
  src->it.name = name;
  dst->kids.emplace(key, src);
  return {};
}

// Returns the file's node after making sure its content is present, fetching it if needed. Call it
// without mu_ held.
Result<std::shared_ptr<MemDisk::Node>> MemDisk::hydrate(const std::string& path) {
  std::unique_lock lock(mu_);
  std::shared_ptr<Node> n = findLocked(path);
  if (!n) return base::Fail(notFound("open", path));
  if (n->it.dir) return base::Fail(Errorf("open %q: is a folder", path));
  if (n->it.here) return n;
  // Copied while the lock is held, since the node may change once it is released. Without a fetch
  // hook the content becomes size zero bytes.
  const std::string key = n->it.key;
  const int64_t size = n->it.size;
  const Fetch fetch = fetch_;
  lock.unlock();
  // The hook may call back into the engine, which may call this disk: never under the lock.
  KLQ_TRY_ASSIGN(std::string data,
                 fetch ? fetch(key, path) : Result<std::string>(std::string(static_cast<size_t>(size), '\0')));
  lock.lock();
  // While the lock was off, the user may have written, moved or deleted the file. The fetched data
  // is then dropped, so that it does not overwrite newer content, and the node is returned as it
  // now is.
  if (findLocked(path) == n && !n->it.here) {
    n->it.data = std::move(data);
    n->it.here = true;
    // Compared before size is overwritten below: content of another length than the placeholder
    // promised leaves the file out of sync.
    if (static_cast<int64_t>(n->it.data.size()) != n->it.size) n->it.inSync = false;
    n->it.size = static_cast<int64_t>(n->it.data.size());
  }
  return n;
}

// --- Disk ---

Error MemDisk::Adopt(const std::string& path, const dc::Entry& ent, const dc::Local& seen) {
  std::lock_guard lock(mu_);
  KLQ_TRY(callLocked(Op::Adopt, path));
  const std::shared_ptr<Node> n = findLocked(path);
  if (!n || path.empty()) return notFound("adopt", path);
  Item& it = n->it;
  // A file is taken over only if its size and time are still what the caller saw, so a write made
  // in between gives ErrInUse. For a folder only the kind is compared.
  if (it.dir != ent.Dir || (!it.dir && (it.size != seen.Size || it.mtime != seen.MTime)))
    return Errorf("adopt %q: %w", path, ErrInUse);
  it.key = ent.Key;
  it.ours = true;
  it.inSync = true;
  it.modified = false;
  return {};
}

Error MemDisk::Aside(const std::string& path, const std::string& to) {
  std::lock_guard lock(mu_);
  KLQ_TRY(callLocked(Op::Aside, path));
  KLQ_TRY(moveLocked(path, to));
  // Once moved, the item becomes an ordinary local one without a key. Being no longer ours, a file
  // set aside this way is refused by Remove.
  Item& it = findLocked(to)->it;
  it.key.clear();
  it.ours = false;
  it.inSync = false;
  it.readOnly = false;
  it.lazy = false;
  return {};
}

std::vector<Error> MemDisk::Create(const std::string& dir, const std::vector<dc::Entry>& ents) {
  std::lock_guard lock(mu_);
  // One result per entry, in the order of ents. A failure of the whole call fills all of them,
  // while a bad entry fails alone and the rest are still created.
  std::vector<Error> out(ents.size());
  if (Error err = callLocked(Op::Create, dir)) {
    std::ranges::fill(out, err);
    return out;
  }
  const std::shared_ptr<Node> parent = findLocked(dir);
  if (!parent || !parent->it.dir) {
    std::ranges::fill(out, notFound("create in", dir));
    return out;
  }
  for (size_t i = 0; i < ents.size(); ++i) {
    const dc::Entry& e = ents[i];
    const std::string target = join(dir, e.Name);
    if (Error err = faultLocked(Op::Create, target, true)) {
      out[i] = err;
    } else if (!legal(e.Name)) {
      out[i] = Errorf("create %q: invalid name", target);
    } else if (parent->kids.contains(FoldKey(e.Name))) {
      out[i] = Errorf("create %q: %w", target, ErrNameTaken);
    } else {
      auto n = std::make_shared<Node>();
      Item& it = n->it;
      it.name = e.Name;
      it.dir = e.Dir;
      it.key = e.Key;
      it.ours = true;
      it.inSync = true;
      // A new file is a placeholder: it shows its size at once, but has no data until hydrate
      // brings it.
      it.here = e.Dir;
      it.lazy = e.Dir && e.Lazy;
      if (!e.Dir) {
        it.readOnly = !e.Write;
        it.size = e.Size;
        // Entries carry seconds and items nanoseconds, so 5 becomes 5'000'000'000.
        it.mtime = e.MTime * kSecond;
      }
      parent->kids.emplace(FoldKey(e.Name), std::move(n));
    }
  }
  return out;
}

Result<std::string> MemDisk::Key(const std::string& path) {
  std::lock_guard lock(mu_);
  KLQ_TRY(callLocked(Op::Key, path));
  const std::shared_ptr<Node> n = findLocked(path);
  if (!n) return base::Fail(notFound("key", path));
  return n->it.key;
}

Result<std::vector<std::string>> MemDisk::List(const std::string& path) {
  std::lock_guard lock(mu_);
  KLQ_TRY(callLocked(Op::List, path));
  const std::shared_ptr<Node> n = findLocked(path);
  if (!n) return base::Fail(notFound("list", path));
  if (!n->it.dir) return base::Fail(Errorf("list %q: not a folder", path));
  std::vector<std::string> names;
  // The names come in the order of their folded keys, but in their own spelling.
  for (const auto& [_, kid] : n->kids) names.push_back(kid->it.name);
  return names;
}

Error MemDisk::Move(const std::string& from, const std::string& to) {
  std::lock_guard lock(mu_);
  KLQ_TRY(callLocked(Op::Move, from));
  return moveLocked(from, to);
}

Result<std::unique_ptr<dc::LocalFile>> MemDisk::Open(const std::string& path) {
  {
    // The lock ends with this block because hydrate takes the same mutex.
    std::lock_guard lock(mu_);
    KLQ_TRY(callLocked(Op::Open, path));
  }
  KLQ_TRY_ASSIGN(auto n, hydrate(path));
  std::lock_guard lock(mu_);
  ++open_;
  return std::unique_ptr<dc::LocalFile>(new File(this, std::move(n)));
}

Error MemDisk::Remove(const std::string& path) {
  std::lock_guard lock(mu_);
  KLQ_TRY(callLocked(Op::Remove, path));
  const std::shared_ptr<Node> n = path.empty() ? nullptr : findLocked(path);
  if (!n) return notFound("remove", path);
  // A folder goes only when empty, whatever its flags. A file goes only as a placeholder in sync,
  // so content the server lacks is not lost.
  if (n->it.dir) {
    if (!n->kids.empty()) return Errorf("remove %q: %w", path, ErrOwnFiles);
  } else if (!n->it.ours || !n->it.inSync) {
    return Errorf("remove %q: %w", path, ErrChangedHere);
  }
  std::string name;
  (*parentLocked(path, &name))->kids.erase(FoldKey(name));
  return {};
}

Error MemDisk::SetWrite(const std::string& path, bool write) {
  std::lock_guard lock(mu_);
  KLQ_TRY(callLocked(Op::SetWrite, path));
  const std::shared_ptr<Node> n = findLocked(path);
  if (!n) return notFound("set write", path);
  // The flag stops write only; del, rename and the engine's own operations do not look at it.
  n->it.readOnly = !write;
  return {};
}

Error MemDisk::Sleep(const std::string& path) {
  std::lock_guard lock(mu_);
  KLQ_TRY(callLocked(Op::Sleep, path));
  const std::shared_ptr<Node> n = findLocked(path);
  if (!n) return notFound("sleep", path);
  if (!n->it.dir) return Errorf("sleep %q: not a folder", path);
  if (!n->it.ours) return Errorf("sleep %q: not a placeholder", path);
  n->it.lazy = true;
  n->it.inSync = true;
  return {};
}

Result<dc::Local> MemDisk::Stat(const std::string& path) {
  std::lock_guard lock(mu_);
  KLQ_TRY(callLocked(Op::Stat, path));
  const std::shared_ptr<Node> n = findLocked(path);
  if (!n) return base::Fail(notFound("stat", path));
  const Item& it = n->it;
  dc::Local l;
  l.Name = it.name;
  l.Key = it.key;
  l.Dir = it.dir;
  l.Ours = it.ours;
  l.InSync = it.inSync;
  l.Here = it.dir || it.here;
  // True for a placeholder that lost its in-sync mark without content having arrived or been
  // written. After a write it is false, since write sets both here and modified.
  l.Untouched = it.ours && !l.InSync && !l.Here && !it.modified;
  if (!it.dir) {
    l.Size = it.size;
    l.MTime = it.mtime;
  }
  return l;
}

Error MemDisk::Update(const std::string& path, const dc::Entry& ent) {
  std::lock_guard lock(mu_);
  KLQ_TRY(callLocked(Op::Update, path));
  const std::shared_ptr<Node> n = findLocked(path);
  if (!n) return notFound("update", path);
  Item& it = n->it;
  // Refuses local files and local changes, because the update below throws the content away.
  if (!it.ours || !it.inSync) return Errorf("update %q: %w", path, ErrChangedHere);
  // The kind is neither checked nor changed, as on Windows.
  it.key = ent.Key;
  if (!it.dir) {
    it.size = ent.Size;
    it.mtime = ent.MTime * kSecond;
    it.readOnly = !ent.Write;
    // The old content belongs to the previous version; the next open or read fetches that of the
    // new key.
    it.here = false;
    it.modified = false;
    it.data.clear();
  }
  return {};
}

// --- faults and calls ---

void MemDisk::fail(Op op, Error err, std::optional<std::string> path, bool once) {
  std::lock_guard lock(mu_);
  // Stored folded because faultLocked compares it with a folded key, so a fault matches in any
  // letter case.
  if (path) path = FoldKey(*path);
  faults_.push_back(Fault{op, std::move(err), std::move(path), once});
}

void MemDisk::clearFaults() {
  std::lock_guard lock(mu_);
  faults_.clear();
}

void MemDisk::stopAfter(std::optional<int> n) {
  std::lock_guard lock(mu_);
  // 0 makes the very next call fail; nullopt lifts the stop.
  left_ = n;
}

int MemDisk::calls(Op op) const {
  std::lock_guard lock(mu_);
  return calls_[static_cast<std::size_t>(op)];
}

int MemDisk::calls() const {
  std::lock_guard lock(mu_);
  return std::accumulate(calls_.begin(), calls_.end(), 0);
}

void MemDisk::resetCalls() {
  std::lock_guard lock(mu_);
  // Planned faults and a stop set by stopAfter stay in force.
  calls_.fill(0);
  log_.clear();
}

std::vector<std::string> MemDisk::log() const {
  std::lock_guard lock(mu_);
  return log_;
}

// --- the user ---

Error MemDisk::write(const std::string& path, std::string data, int64_t mtime) {
  std::lock_guard lock(mu_);
  std::string name;
  KLQ_TRY_ASSIGN(Node* parent, parentLocked(path, &name));
  // A time of 0 asks for the disk's own clock, which moves on one second per such write, so that
  // successive writes get different times without real waiting.
  if (mtime == 0) mtime = clock_ += kSecond;
  // The index operator adds an empty slot for a new name. It must be taken out again if the name
  // is refused, or a null node would stay in the tree for later walks to trip over.
  std::shared_ptr<Node>& slot = parent->kids[FoldKey(name)];
  if (!slot) {
    if (!legal(name)) {
      parent->kids.erase(FoldKey(name));
      return Errorf("write %q: invalid name", path);
    }
    slot = std::make_shared<Node>();
    // Set for new files only: writing to "A.txt" when "a.txt" exists changes that file and keeps
    // its spelling.
    slot->it.name = name;
  }
  Item& it = slot->it;
  if (it.dir) return Errorf("write %q: is a folder", path);
  if (it.readOnly) return Errorf("write %q: read-only", path);
  it.size = static_cast<int64_t>(data.size());
  it.data = std::move(data);
  it.mtime = mtime;
  it.here = true;
  // Only a placeholder can be modified; a plain local file is merely not in sync.
  it.modified = it.ours;
  it.inSync = false;
  return {};
}

Error MemDisk::mkdir(const std::string& path) {
  std::lock_guard lock(mu_);
  std::string name;
  KLQ_TRY_ASSIGN(Node* parent, parentLocked(path, &name));
  if (!legal(name)) return Errorf("mkdir %q: invalid name", path);
  if (parent->kids.contains(FoldKey(name))) return Errorf("mkdir %q: %w", path, ErrNameTaken);
  auto n = std::make_shared<Node>();
  n->it.name = name;
  n->it.dir = true;
  n->it.here = true;
  parent->kids.emplace(FoldKey(name), std::move(n));
  return {};
}

Error MemDisk::del(const std::string& path) {
  std::lock_guard lock(mu_);
  // Unlike Remove, this asks for no empty folder and no sync state: a folder goes with all below
  // it. A file still open stays readable through its handle.
  if (path.empty() || !findLocked(path)) return notFound("delete", path);
  std::string name;
  (*parentLocked(path, &name))->kids.erase(FoldKey(name));
  return {};
}

Error MemDisk::rename(const std::string& from, const std::string& to) {
  std::lock_guard lock(mu_);
  return moveLocked(from, to);
}

Result<std::string> MemDisk::read(const std::string& path) {
  // Reading a placeholder fetches its content just as Open does, but leaves no trace in the call
  // counts or the log.
  KLQ_TRY_ASSIGN(auto n, hydrate(path));
  std::lock_guard lock(mu_);
  return n->it.data;
}

void MemDisk::onFetch(Fetch fn) {
  std::lock_guard lock(mu_);
  fetch_ = std::move(fn);
}

// --- inspection ---

std::optional<MemDisk::Item> MemDisk::item(const std::string& path) const {
  std::lock_guard lock(mu_);
  const std::shared_ptr<Node> n = findLocked(path);
  if (!n) return std::nullopt;
  // A copy, so later changes on the disk do not show in it.
  return n->it;
}

bool MemDisk::edit(const std::string& path, const std::function<void(Item&)>& fn) {
  std::lock_guard lock(mu_);
  const std::shared_ptr<Node> n = findLocked(path);
  if (!n) return false;
  const std::string name = n->it.name;
  // Runs with mu_ held, so fn must not call back into this disk.
  fn(n->it);
  n->it.name = name;  // renaming goes through rename, which keeps the index right
  return true;
}

std::vector<std::string> MemDisk::paths() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  // The lambda gets itself as an argument, since it cannot name itself to recurse.
  const auto walk = [&](const auto& self, const Node& n, const std::string& at) -> void {
    for (const auto& [_, kid] : n.kids) {
      const std::string p = join(at, kid->it.name);
      out.push_back(p);
      self(self, *kid, p);
    }
  };
  walk(walk, *root_, "");
  // The walk follows the folded keys, so the spelled paths still need sorting for a fixed order.
  std::ranges::sort(out);
  return out;
}

int MemDisk::openFiles() const {
  std::lock_guard lock(mu_);
  // Handles count from Open until they are closed or destroyed; reads by the user do not count.
  return open_;
}

}  // namespace klq::testing
