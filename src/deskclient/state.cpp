// The engine's state file, its backup and the journal of on-demand listings.
#include <algorithm>
#include <charconv>
#include <filesystem>
#include <thread>

#include "base/file.h"
#include "base/format.h"
#include "base/gzip.h"
#include "base/log.h"
#include "base/parallel.h"
#include "base/text.h"
#include "deskclient/internal.h"

namespace klq::dc {

using base::parallel;

namespace fs = std::filesystem;

namespace {

fs::path fsPath(const std::string& p) {
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(p.data()), p.size()));
}

std::string fromFs(const fs::path& p) {
  auto u = p.u8string();
  return std::string(reinterpret_cast<const char*>(u.data()), u.size());
}

bool parseGen(std::string_view digits, int64_t& gen) {
  if (digits.empty()) return false;
  for (char c : digits)
    if (c < '0' || c > '9') return false;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), gen);
  if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return false;
  return std::to_string(gen) == digits;
}

}  // namespace

Error readState(const std::string& path, state& st, pathHashes* paths) {
  st = state{};
  if (paths) paths->clear();
  KLQ_TRY_ASSIGN(auto data, base::ReadWholeFile(path));
  if (base::IsGzip(data)) {
    Error err = unpackState(data, st, paths);
    if (!err) return {};
    st = state{};
    return base::Errorf("%s: %w", path, err);
  }
  if (decodeState(data, st)) return {};
  st = state{};
  return base::Errorf("%s: not a state (not JSON, or no \"roots\" object)", path);
}

namespace {

Error writePieces(const std::string& path, const std::vector<std::string_view>& pieces) {
  KLQ_TRY_ASSIGN(base::File f, base::CreateTemp(fromFs(fsPath(path).parent_path()), ".klq-"));
  const std::string tmp = f.Path();
  Error err;
  for (auto& piece : pieces)
    if ((err = f.Write(piece))) break;
  if (!err) err = f.Flush();
  if (Error closed = f.Close(); !err) err = closed;
  if (!err) {
    // Another program may hold the file open for a moment: a few tries with growing pauses.
    for (int attempt = 1; attempt <= 6; attempt++) {
      if (attempt > 1) std::this_thread::sleep_for(std::chrono::milliseconds(50 * (attempt - 1)));
      if (!(err = base::ReplaceKeepingBackup(tmp, path, path + ".bak"))) return {};
    }
  }
  (void)base::RemoveFile(tmp);  // the error that counts is err; a temporary left over is only clutter
  return err;
}

}  // namespace

Error writeAtomic(const std::string& path, std::string_view bytes) { return writePieces(path, {bytes}); }

Error writeAtomic(const std::string& path, const std::vector<std::string>& pieces) {
  return writePieces(path, std::vector<std::string_view>(pieces.begin(), pieces.end()));
}

std::map<int64_t, std::string> journals(const std::string& file) {
  std::map<int64_t, std::string> out;
  auto p = fsPath(file);
  std::string base = fromFs(p.filename()) + ".";
  std::error_code ec;
  auto dir = p.parent_path();
  for (auto it = fs::directory_iterator(dir.empty() ? fs::path(".") : dir, ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = fromFs(it->path().filename());
    if (!name.starts_with(base) || !name.ends_with(".log")) continue;
    std::string_view digits(name);
    digits = digits.substr(base.size(), digits.size() - base.size() - 4);
    if (int64_t gen; parseGen(digits, gen)) out[gen] = fromFs(dir / it->path().filename());
  }
  return out;
}

void RemoveState(const std::string& file) {
  // Whatever is not there needs no removing; whatever cannot be removed the next start replaces.
  for (auto& path : {file, file + ".bak"}) (void)base::RemoveFile(path);
  for (auto& [_, path] : journals(file)) (void)base::RemoveFile(path);
}

std::unique_ptr<Engine> NewEngine(std::shared_ptr<API> api, std::shared_ptr<Disk> disk, std::string file) {
  auto e = std::make_unique<core>();
  e->API = std::move(api);
  e->Disk = std::move(disk);
  e->File = std::move(file);
  {
    // No other thread knows the engine yet; the lock costs nothing and keeps the rule simple.
    auto l = e->lock();
    e->unapplied = true;
    pathHashes hashes;
    if (!e->File.empty()) {
      if (Error err = readState(e->File, e->st, &hashes)) {
        // A missing file is a first start (or a stop between the two renames of a save); anything
        // else is worth a line before the backup stands in.
        if (!base::Is(err, base::ErrNotFound)) base::Logf("state: %v; reading the backup", err);
        if (Error berr = readState(e->File + ".bak", e->st, &hashes); berr && !base::Is(berr, base::ErrNotFound))
          base::Logf("state: %v; starting afresh", berr);
      }
    }
    // Absent maps read as empty ones already; the push side looks at every item once.
    e->loc.all = true;
    // The hashes of the upper-cased paths came with a packed file; without them (plain JSON,
    // another writer's gzip) they are made on several threads. Then they are filed.
    if (hashes.size() != e->st.Placed.size()) {
      hashes.clear();
      hashes.reserve(e->st.Placed.size());
      for (auto& kv : e->st.Placed) hashes.emplace_back(&kv, 0);
      constexpr size_t kPer = 1 << 15;
      parallel((hashes.size() + kPer - 1) / kPer, [&](size_t i) {
        for (size_t k = i * kPer; k < std::min(hashes.size(), (i + 1) * kPer); k++)
          hashes[k].second = foldHash(hashes[k].first->second.Path);
      });
    }
    e->byPath.reserve(hashes.size());
    for (auto& [it, hash] : hashes) e->byPath.assign(it, hash);
  }
  if (!e->File.empty()) e->replay();
  return e;
}

void core::replay() {
  auto js = journals(File);
  auto l = lock();
  int64_t last = st.Gen;
  if (!js.empty()) last = std::max(last, js.rbegin()->first);
  for (auto it = js.lower_bound(st.Gen); it != js.end(); ++it) {
    auto data = base::ReadWholeFile(it->second);
    if (!data) continue;
    std::string_view rest = *data;
    while (true) {
      auto nl = rest.find('\n');
      if (nl == std::string_view::npos) break;  // a torn last line ends the journal
      loadRecord rec;
      if (!decodeLoad(rest.substr(0, nl), rec)) break;
      rest.remove_prefix(nl + 1);
      auto root = st.Roots.find(rec.Root);
      if (root == st.Roots.end() || root->second.Feed || !st.Placed.count(rec.Key)) continue;
      setKids(l, rec.At, rec.Dir.Kids, root->second);
      st.Lazy[rec.Root].Dirs[rec.At] = rec.Dir;
      for (auto& [key, p] : rec.New)
        if (!st.Placed.count(key) && !byPath.contains(p.Path)) put(l, key, p.Path, p.Ent);
      if (!rec.New.empty()) st.Giving[rec.Key] = true;
      unsaved = true;
    }
  }
  st.Gen = last;
  if (!js.empty()) {
    st.Gen = last + 1;
    unsaved = true;
  }
}

void core::Verify() {
  std::vector<std::string> keys;
  bool primed;
  {
    auto l = lock();
    primed = st.Primed;
    if (primed) {
      for (auto& [k, _] : st.Giving) keys.push_back(k);
    } else {
      keys.reserve(st.Placed.size());
      for (auto& [k, _] : st.Placed) keys.push_back(k);
    }
  }
  for (auto& k : keys) {
    if (primed) {
      Gave(k);
      continue;
    }
    auto w = where(k);
    if (!w) continue;
    auto got = Disk->Key(w->Path);
    if (!got && base::Is(got.error(), ErrNotFound)) forget(k);
  }
}

Error core::Save() {
  std::lock_guard s(saving);
  using clk = std::chrono::steady_clock;
  std::vector<statePiece> pieces;
  int64_t gen;
  clk::duration held{};
  {
    // The state of this instant: the small parts as text, the large maps as frozen views that
    // writers copy a record of before they change it. Encoding and compressing, run by run on
    // several threads, then go on without the lock.
    auto l = lock();
    auto t0 = clk::now();
    if (!unsaved || File.empty()) return {};
    gen = ++st.Gen;
    pieces = stateRuns(st);
    unsaved = false;
    unapplied = true;
    held = clk::now() - t0;
  }
  std::vector<std::string> packed = packPieces(pieces);
  {
    auto l = lock();
    auto t0 = clk::now();
    st.Placed.thaw();
    for (auto& [_, f] : st.Feeds) f.Nodes.thaw();
    saveHeld = std::max(held, clk::now() - t0);
  }
  pieces.clear();  // with the records copied for the views, which may be many: not under the lock
  if (Error err = writeAtomic(File, packed)) {
    auto l = lock();
    unsaved = true;
    return err;
  }
  for (auto& [g, path] : journals(File))
    if (g < gen) (void)base::RemoveFile(path);  // one left behind is removed by the next save
  return {};
}

void core::note(int64_t gen, const std::string& line) {
  if (File.empty()) return;
  bool failed = false;
  {
    std::lock_guard n(noting);
    if (Error err = base::AppendDurably(File + "." + std::to_string(gen) + ".log", line + "\n")) {
      base::Logf("journal: %v; saving the whole state", err);
      failed = true;
    }
  }
  if (!failed) return;
  // The listing is in the state already; a save that fails too leaves it for the next one.
  if (Error err = Save()) base::Logf("state: %v", err);
}

}  // namespace klq::dc
