// Sending new and changed files and folders with preconditions, taking the server's answer as the
// placed item, and keeping a local version that would be lost as a conflict copy.
#include <mutex>
#include <vector>

#include "base/encoding.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/text.h"
#include "deskclient/names.h"
#include "deskclient/pushrun.h"
#include "tr/tr.h"

namespace klq::dc {

namespace {

using namespace std::chrono_literals;
using clk = std::chrono::system_clock;

// Files are hashed through a buffer of this size.
constexpr size_t kHashBuffer = 1 << 20;
// A failed adopt is tried again after this long.
constexpr auto kAdoptAgain = 30s;
// How many conflict names are tried before the last one is taken as it is.
constexpr int kFreeNames = 1000;

// Closes a file that the engine only read, on every way out; a failed close loses nothing.
struct closer {
  std::unique_ptr<LocalFile>& f;
  ~closer() { shut(); }
  void shut() {
    if (f) (void)f->Close();
    f.reset();
  }
};

// Takes the entries of m at from, or below it, out and gives each to put.
template <class M, class Put>
bool remapKeys(M& m, const std::string& from, Put put) {
  std::string below = from + "/";
  std::vector<typename M::value_type> moving;
  for (auto it = m.lower_bound(from); it != m.end();) {
    const std::string& p = [&]() -> const std::string& {
      if constexpr (requires { it->first; }) return it->first;
      else return *it;
    }();
    if (!p.starts_with(from)) break;
    if (p.size() == from.size() || p.starts_with(below)) {
      moving.push_back(*it);
      it = m.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& v : moving) put(v);
  return !moving.empty();
}

// The file as an upload reads it: reading stops once the pass is cancelled, and a read that fails
// is remembered, so that its error is told as the folder's and not as the server's.
class sendFile final : public LocalFile {
 public:
  sendFile(const Context& ctx, LocalFile& f) : r_(ctx, f) {}
  Error Close() override { return r_.Close(); }
  Result<now> Now() override { return r_.Now(); }
  // Read on two threads at once: the upload's and its hash's.
  Result<size_t> ReadAt(std::span<char> buf, int64_t offset) override {
    auto n = r_.ReadAt(buf, offset);
    if (!n && !base::Is(n.error(), base::ErrEOF)) {
      std::lock_guard g(mu_);
      failed_ = n.error();
    }
    return n;
  }
  // Whether err is the error of a read.
  bool failedWith(const Error& err) {
    std::lock_guard g(mu_);
    return failed_ && err == failed_;
  }

 private:
  ctxReader r_;
  std::mutex mu_;
  Error failed_;
};

}  // namespace

Result<std::string> pushRun::hash(LocalFile& f, const Local& l) {
  ctxReader rd(ctx, f);
  base::Sha256 h;
  std::vector<char> buf(size_t(std::min<int64_t>(kHashBuffer, std::max<int64_t>(l.Size, 1))));
  Error err;
  for (int64_t off = 0; off < l.Size;) {
    size_t want = size_t(std::min<int64_t>(int64_t(buf.size()), l.Size - off));
    auto n = rd.ReadAt(std::span<char>(buf.data(), want), off);
    if (!n) {
      if (!base::Is(n.error(), base::ErrEOF)) err = n.error();
      break;
    }
    if (*n == 0) break;
    h.Update(buf.data(), *n);
    off += int64_t(*n);
  }
  if (!err) err = same(f, l);
  if (err) return base::Fail(onDisk(err));
  return base::HexDigest(h.Final());
}

Result<pushRun::opened> pushRun::content(const std::string& path, const Local& l) {
  auto f = eng.Disk->Open(path);
  if (!f) return base::Fail(onDisk(f.error()));
  opened o;
  o.file = std::move(*f);
  auto h = hash(*o.file, l);
  if (!h) {
    (void)o.file->Close();  // only read; the error that matters is h's
    return base::Fail(h.error());
  }
  o.hash = std::move(*h);
  return o;
}

Result<uploadRun> pushRun::uploading(const std::string& path, const Local& l) {
  uploadRun run;
  if (l.Size <= chunkSize) return run;  // one request, no session
  {
    auto g = eng.lock();
    if (auto it = eng.st.Ups.find(path);
        it != eng.st.Ups.end() && it->second.Size == l.Size && it->second.MTime == l.MTime)
      run.Session = it->second;
  }
  if (run.Session.ID.empty()) {
    KLQ_TRY_ASSIGN(auto r, base::RandomBytes(16));
    run.Session = upload{.ID = base::HexEncode(r), .Size = l.Size, .MTime = l.MTime, .At = 0, .Sum = {}};
  }
  core* e = &eng;
  run.Stored = [e, path](const upload& u) {
    auto g = e->lock();
    if (e->loc.sending == path) e->loc.sendingDone = u.At;
    e->st.Ups[path] = u;
    e->unsaved = true;
  };
  return run;
}

void pushRun::uploaded(const std::string& path, const uploadRun& run) {
  if (!run.Over) return;
  auto g = eng.lock();
  if (eng.st.Ups.erase(path)) eng.unsaved = true;
}

std::shared_ptr<void> pushRun::sending(const std::string& path, int64_t size, int64_t done) {
  {
    auto g = eng.lock();
    eng.loc.sending = path;
    eng.loc.sendingSize = size;
    eng.loc.sendingDone = done;
  }
  core* e = &eng;
  return std::shared_ptr<void>(nullptr, [e](void*) {
    auto g = e->lock();
    e->loc.sending.clear();
  });
}

Error pushRun::create(const std::string& path, const Local& l) {
  auto [folder, name] = split(path);
  if (!addable(folder)) {
    if (l.Dir) eng.done(path);
    else eng.stays(path, tr::T(kReadOnly));
    return {};
  }
  if (!l.Dir && l.Ours && !l.Here && !eng.where(l.Key)) {
    // A placeholder without content and unknown here: there is nothing to send.
    eng.stays(path, tr::T(kNameOnly));
    return {};
  }
  KLQ_TRY(parentFirst(folder));
  std::string serverFolder, serverPath;
  Root root;
  {
    auto g = eng.lock();
    const std::string* fk = eng.byPath.find(folder);
    if (!fk) {
      eng.dueNow(g, folder);
      return ErrWaiting;
    }
    auto at = eng.locate(g, *fk);
    if (!at) {
      std::string k = *fk;
      eng.forgetLocked(g, k);
      eng.dueNow(g, folder);
      return ErrWaiting;
    }
    serverFolder = at->path;
    serverPath = joinPath(at->path, name);
    root = at->root;
  }
  auto note = [&] {
    if (!l.Key.empty() && moved.count(l.Key)) resent.insert(l.Key);
  };

  std::unique_ptr<LocalFile> file;
  closer c{file};
  std::optional<sendFile> reading;
  uploadRun run;
  std::shared_ptr<void> mark;
  if (!l.Dir) {
    // Hashed as it is sent: the conflict below is the only answer that needs the hash first.
    auto f = eng.Disk->Open(path);
    if (!f) return onDisk(f.error());
    file = std::move(*f);
    reading.emplace(ctx, *file);
    KLQ_TRY_ASSIGN(run, uploading(path, l));
    mark = sending(path, l.Size, run.Session.At);
  }
  for (int attempt = 0; attempt < 3; attempt++) {
    Result<std::optional<Change>> got =
        l.Dir ? eng.API->Mkdir(ctx, root, serverPath)
              : eng.API->Upload(ctx, root, serverPath, *reading, l.Size, run, expect{.fresh = true},
                                [&] { return same(*file, l); });
    if (!l.Dir) uploaded(path, run);
    if (!got) {
      const Error& err = got.error();
      if (reading && reading->failedWith(err) && !ctx.Done()) return onDisk(err);
      if (auto* cf = base::As<Conflict>(err)) {
        const std::optional<Change> now = cf->Now;
        bool ours = false;
        if (now) {
          auto g = eng.lock();
          ours = eng.st.Placed.find("n:" + root.Key + ":" + now->Node) != eng.st.Placed.end();
        }
        if (now && !l.Dir && !now->Dir && run.Hash.empty()) {
          // Refused before every byte was read: the content is hashed now, to compare.
          KLQ_TRY_ASSIGN(run.Hash, hash(*file, l));
        }
        if (now && now->Dir == l.Dir && (l.Dir || now->Hash.str() == run.Hash) && !ours) {
          // The server holds exactly this item already, for example from an answer that was lost.
          c.shut();
          accept(serverFolder, path, root, *now, l);
          note();
          return {};
        }
        KLQ_TRY_ASSIGN(bool freed, free(now, l.Key));
        if (freed) continue;
        c.shut();
        return rename(path);
      }
      if (auto* se = base::As<StatusError>(err); se && se->Code == 404) break;
      return err;
    }
    if (!*got) break;
    c.shut();
    rep.Sent++;
    accept(serverFolder, path, root, **got, l);
    note();
    return {};
  }
  return ErrWaiting;
}

Error pushRun::modify(const std::string& key, const std::string& path, const Local& l) {
  auto w = eng.where(key);
  if (!w) return create(path, l);
  if (l.Key != key) {
    // Another file at the item's path is the item changed here only while the folder it sits in is
    // the one on record (as for a new file): otherwise it belongs to the folder now there.
    KLQ_TRY(parentFirst(parentOf(path)));
  }
  const Entry entry = w->Ent;
  std::optional<stamp> sent;
  std::optional<core::located> at;
  {
    auto g = eng.lock();
    if (auto s = eng.st.Sent.find(key); s != eng.st.Sent.end()) sent = s->second;
    at = eng.locate(g, key);
  }
  if ((sent && sent->Size == l.Size && sent->MTime == l.MTime) || (l.Untouched && l.Size == entry.Size)) {
    adopt(key, path, entry, l);
    return {};
  }
  if (!l.Dir && l.Ours && !l.Here && l.Key.empty()) {
    // A placeholder without identity or content (the folder lost its record of it) holds nothing
    // of this computer's: it goes, and the apply places the item anew.
    if (Error err = eng.Disk->Remove(path); err && !base::Is(err, ErrNotFound)) return onDisk(err);
    eng.forget(key);
    eng.done(path);
    return {};
  }
  if (!at) {
    eng.forget(key);
    return create(path, l);
  }
  // A file of the size it had may differ only in its time: hashed first, and sent only when its
  // content differs. Any other is hashed as it is sent.
  std::unique_ptr<LocalFile> file;
  closer c{file};
  std::string known;
  if (l.Size == entry.Size) {
    KLQ_TRY_ASSIGN(auto o, content(path, l));
    file = std::move(o.file);
    known = std::move(o.hash);
    if (known == entry.Hash.str()) {
      c.shut();
      adopt(key, path, entry, l);
      return {};
    }
  } else {
    auto f = eng.Disk->Open(path);
    if (!f) return onDisk(f.error());
    file = std::move(*f);
  }
  sendFile reading(ctx, *file);
  KLQ_TRY_ASSIGN(auto run, uploading(path, l));
  auto mark = sending(path, l.Size, run.Session.At);
  const std::string node = key.substr(key.rfind(':') + 1);
  const std::string folder = parentOf(at->path);
  auto got = eng.API->Upload(ctx, at->root, at->path, reading, l.Size, run,
                             expect{.node = node, .hash = entry.Hash.str()}, [&] { return same(*file, l); });
  uploaded(path, run);
  if (!got) {
    const Error& err = got.error();
    if (reading.failedWith(err) && !ctx.Done()) return onDisk(err);
    if (auto* cf = base::As<Conflict>(err)) {
      if (!cf->Now || cf->Now->Node != node) return ErrWaiting;
      std::string sent = run.Hash.empty() ? known : run.Hash;
      if (sent.empty()) {
        // Refused before every byte was read: the content is hashed now, to compare.
        KLQ_TRY_ASSIGN(sent, hash(*file, l));
      }
      c.shut();
      if (cf->Now->Hash.str() != sent) return aside(key, path);
      accept(folder, path, at->root, *cf->Now, l);
      return {};
    }
    if (auto* se = base::As<StatusError>(err); se && se->Code == 404) return ErrWaiting;
    return err;
  }
  if (!*got) return ErrWaiting;
  c.shut();
  rep.Sent++;
  accept(folder, path, at->root, **got, l);
  return {};
}

void pushRun::accept(const std::string& folder, const std::string& path, const Root& root, const Change& c,
                     const Local& l) {
  Entry ent;
  ent.Key = "n:" + root.Key + ":" + c.Node;
  ent.Name = lastName(path);
  ent.Dir = c.Dir;
  ent.Lazy = c.Dir && !root.Feed;
  ent.Write = true;
  if (!c.Dir) {
    ent.Size = c.Size;
    ent.MTime = c.MTime;
    ent.Hash = c.Hash;
  }
  outdated(path, ent.Key);
  {
    auto g = eng.lock();
    eng.learn(g, folder, root, c);
    eng.put(g, ent.Key, path, ent);
    if (!c.Dir) eng.st.Sent[ent.Key] = stamp{l.Size, l.MTime};
  }
  adopt(ent.Key, path, ent, l);
}

void pushRun::adopt(const std::string& key, const std::string& path, const Entry& ent, const Local& l) {
  Error err = eng.Disk->Adopt(path, ent, l);
  auto g = eng.lock();
  if (err) {
    // Tried again soon; the stamp in Sent spares a second upload.
    eng.loc.unsent.erase(path);
    retry r;
    if (eng.Quiet > 0ns) r.at = eng.Now() + kAdoptAgain;
    eng.loc.later[path] = r;
    eng.dueNow(g, path);
    return;
  }
  if (eng.st.Sent.erase(key)) eng.unsaved = true;
  eng.doneLocked(g, path);
}

Error pushRun::aside(const std::string& key, const std::string& path) {
  auto p2 = eng.aside(path);
  if (!p2) return onDisk(p2.error());
  eng.forget(key);
  unsettled = true;
  rep.Waiting = true;
  rep.Conflicts.push_back(*p2);
  return {};
}

Result<std::string> core::aside(const std::string& path, const std::string& near) {
  std::string p2 = freeName(near.empty() ? path : near);
  KLQ_TRY(Disk->Aside(path, p2));
  auto g = lock();
  remap(g, path, p2);
  carryIn(g, path, p2);
  loc.dirty[p2] = clk::time_point();
  loc.later.erase(p2);
  return p2;
}

std::string core::freeName(const std::string& path) {
  auto [folder, name] = split(path);
  std::string ext(extension(name));
  if (!ext.empty()) {
    if (ext.size() == name.size() || base::Utf16Len(ext) > extLimit) ext.clear();
    else if (auto l = Disk->Stat(path); l && l->Dir) ext.clear();
  }
  const std::string stem = name.substr(0, name.size() - ext.size());
  const std::string label = Host.empty() ? tr::T("этот компьютер") : localName(Host);
  std::string cand;
  for (int k = 1; k <= kFreeNames; k++) {
    std::string suffix = k == 1 ? " (" + label + ")" : base::Sprintf(" (%s %d)", label, k);
    size_t used = base::Utf16Len(suffix) + base::Utf16Len(ext), usedBytes = suffix.size() + ext.size();
    size_t room = used < nameLimit ? nameLimit - used : 1;
    size_t roomBytes = NameBytes == anyBytes ? anyBytes : usedBytes < NameBytes ? NameBytes - usedBytes : 1;
    cand = joinPath(folder, clip(stem, room, roomBytes) + suffix + ext);
    if (At(cand)) continue;
    auto s = Disk->Stat(cand);
    if (!s && base::Is(s.error(), ErrNotFound)) return cand;
  }
  return cand;
}

void core::remap(const held&, const std::string& from, const std::string& to) {
  // The lambdas run inside remapKeys, under the lock that remap requires; the analysis does not
  // follow them in there.
  auto at = [&](const std::string& p) { return to + p.substr(from.size()); };
  remapKeys(loc.dirty, from,
            [&](auto& v) KLQ_NO_THREAD_SAFETY_ANALYSIS { loc.dirty.insert_or_assign(at(v.first), v.second); });
  remapKeys(loc.came, from, [&](auto& v) KLQ_NO_THREAD_SAFETY_ANALYSIS { loc.came.insert(at(v)); });
  remapKeys(loc.later, from,
            [&](auto& v) KLQ_NO_THREAD_SAFETY_ANALYSIS { loc.later.insert_or_assign(at(v.first), v.second); });
  remapKeys(loc.unsent, from,
            [&](auto& v) KLQ_NO_THREAD_SAFETY_ANALYSIS { loc.unsent.insert_or_assign(at(v.first), v.second); });
  if (remapKeys(st.Keep, from,
                [&](auto& v) KLQ_NO_THREAD_SAFETY_ANALYSIS { st.Keep.insert_or_assign(at(v.first), v.second); }))
    unsaved = true;
  if (remapKeys(st.Ups, from,
                [&](auto& v) KLQ_NO_THREAD_SAFETY_ANALYSIS { st.Ups.insert_or_assign(at(v.first), v.second); }))
    unsaved = true;
  // The old places that wait for a kept file go with it, and follow the records they stand for.
  remapKeys(loc.behind, from, [&](auto& v) KLQ_NO_THREAD_SAFETY_ANALYSIS { loc.behind[at(v.first)].merge(v.second); });
  for (auto& [_, olds] : loc.behind)
    remapKeys(olds, from, [&](auto& p) KLQ_NO_THREAD_SAFETY_ANALYSIS { olds.insert(at(p)); });
}

void core::carryIn(const held&, const std::string& from, const std::string& to) {
  std::string below = from + "/";
  std::vector<pathIndex::item*> items;
  for (auto& kv : st.Placed)
    if (kv.second.Path.starts_with(below)) items.push_back(&kv);
  if (items.empty()) return;
  for (auto* it : items) byPath.erase(it->second.Path, it->first);
  for (auto* it : items) {
    it->second.Path = to + it->second.Path.substr(from.size());
    byPath.assign(it);
  }
  unsaved = true;
}

}  // namespace klq::dc
