// The engine's state file, its backup and the journal of on-demand listings.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <random>
#include <thread>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "base/format.h"
#include "base/gzip.h"
#include "base/log.h"
#include "base/text.h"
#include "deskclient/engine.h"
#include "base/parallel.h"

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

// A file descriptor, closed on the way out.
struct fd {
  int v = -1;
  ~fd() { close(); }
  int close() {
    if (v < 0) return 0;
#ifdef _WIN32
    int r = ::_close(v);
#else
    int r = ::close(v);
#endif
    v = -1;
    return r;
  }
};

int openFile(const std::string& path, int flags) {
#ifdef _WIN32
  return ::_wopen(fsPath(path).c_str(), flags | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
  return ::open(path.c_str(), flags | O_CLOEXEC, 0600);
#endif
}

bool writeAll(int f, std::string_view b) {
  while (!b.empty()) {
    size_t n = std::min<size_t>(b.size(), 1 << 30);
#ifdef _WIN32
    auto w = ::_write(f, b.data(), unsigned(n));
#else
    auto w = ::write(f, b.data(), n);
#endif
    if (w <= 0) return false;
    b.remove_prefix(size_t(w));
  }
  return true;
}

bool flush(int f) {
#ifdef _WIN32
  return ::_commit(f) == 0;
#else
  return ::fsync(f) == 0;
#endif
}

Error osError(std::string_view what, const std::string& path) {
  return base::Errorf("%s %s: %s", what, path, std::generic_category().message(errno));
}

Result<std::string> readFile(const std::string& path) {
  fd f{openFile(path, O_RDONLY)};
  if (f.v < 0) {
    if (errno == ENOENT) return Fail(base::Errorf("%s: %w", path, base::ErrNotFound));
    return Fail(osError("open", path));
  }
  // Read straight into a buffer of the file's size, growing it if the file grew meanwhile.
  std::error_code ec;
  auto size = fs::file_size(fsPath(path), ec);
  std::string out(ec ? size_t(1 << 16) : size_t(size) + 1, '\0');
  size_t have = 0;
  while (true) {
    if (have == out.size()) out.resize(out.size() * 2);
    size_t want = std::min<size_t>(out.size() - have, 1 << 30);
#ifdef _WIN32
    auto n = ::_read(f.v, out.data() + have, unsigned(want));
#else
    auto n = ::read(f.v, out.data() + have, want);
#endif
    if (n < 0) return Fail(osError("read", path));
    if (n == 0) break;
    have += size_t(n);
  }
  out.resize(have);
  return out;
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
  KLQ_TRY_ASSIGN(auto data, readFile(path));
  if (base::IsGzip(data)) {
    if (unpackState(data, st, paths)) return {};
    st = state{};
    return base::Errorf("%s: damaged, or its text is not a state", path);
  }
  if (decodeState(data, st)) return {};
  st = state{};
  return base::Errorf("%s: not a state (not JSON, or no \"roots\" object)", path);
}

namespace {

Error writePieces(const std::string& path, const std::vector<std::string_view>& pieces) {
  auto dir = fsPath(path).parent_path();
  std::random_device rd;
  std::mt19937_64 rng((uint64_t(rd()) << 32) ^ rd());
  std::string tmp;
  fd f;
  for (int i = 0; i < 100 && f.v < 0; i++) {
    tmp = fromFs(dir / fsPath(".klq-" + std::to_string(rng() % 1000000000000ull)));
    f.v = openFile(tmp, O_WRONLY | O_CREAT | O_EXCL);
    if (f.v < 0 && errno != EEXIST) return osError("create", tmp);
  }
  if (f.v < 0) return osError("create", tmp);
  std::error_code ec;
  bool written = true;
  for (auto& piece : pieces) written = written && writeAll(f.v, piece);
  if (!written || !flush(f.v)) {
    auto err = osError("write", tmp);
    f.close();
    fs::remove(fsPath(tmp), ec);
    return err;
  }
  if (f.close() != 0) {
    auto err = osError("close", tmp);
    fs::remove(fsPath(tmp), ec);
    return err;
  }
  Error last;
  for (int attempt = 1; attempt <= 6; attempt++) {
    if (attempt > 1) std::this_thread::sleep_for(std::chrono::milliseconds(50 * (attempt - 1)));
    last = {};
    if (fs::exists(fsPath(path), ec)) {
#ifdef _WIN32
      fs::remove(fsPath(path + ".bak"), ec);
#endif
      fs::rename(fsPath(path), fsPath(path + ".bak"), ec);
      if (ec) {
        last = base::Errorf("rename %s: %s", path, ec.message());
        continue;
      }
    }
    fs::rename(fsPath(tmp), fsPath(path), ec);
    if (ec) {
      last = base::Errorf("rename %s: %s", tmp, ec.message());
      continue;
    }
    break;
  }
  fs::remove(fsPath(tmp), ec);
  return last;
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
  std::error_code ec;
  fs::remove(fsPath(file), ec);
  fs::remove(fsPath(file + ".bak"), ec);
  for (auto& [_, path] : journals(file)) fs::remove(fsPath(path), ec);
}

std::unique_ptr<Engine> NewEngine(std::shared_ptr<API> api, std::shared_ptr<Disk> disk, std::string file) {
  auto e = std::make_unique<Engine>();
  e->API = std::move(api);
  e->Disk = std::move(disk);
  e->File = std::move(file);
  e->pending = true;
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
  if (!e->File.empty()) e->replay();
  return e;
}

void Engine::replay() {
  auto js = journals(File);
  std::lock_guard l(mu);
  int64_t last = st.Gen;
  if (!js.empty()) last = std::max(last, js.rbegin()->first);
  for (auto it = js.lower_bound(st.Gen); it != js.end(); ++it) {
    auto data = readFile(it->second);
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
      setKids(rec.At, rec.Dir.Kids, root->second);
      st.Lazy[rec.Root].Dirs[rec.At] = rec.Dir;
      for (auto& [key, p] : rec.New)
        if (!st.Placed.count(key) && !byPath.contains(p.Path)) put(key, p.Path, p.Ent);
      if (!rec.New.empty()) st.Giving[rec.Key] = true;
      dirty = true;
    }
  }
  st.Gen = last;
  if (!js.empty()) {
    st.Gen = last + 1;
    dirty = true;
  }
}

void Engine::Verify() {
  std::vector<std::string> keys;
  bool primed;
  {
    std::lock_guard l(mu);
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

Error Engine::Save() {
  std::lock_guard s(saving);
  Result<std::vector<std::string>> packed;
  int64_t gen;
  {
    // Encoding and compressing go together, run by run on several threads: the whole text of a
    // large state never exists at once, and the lock is held for less time than encoding alone
    // would take.
    std::lock_guard l(mu);
    if (!dirty || File.empty()) return {};
    gen = ++st.Gen;
    packed = packState(st);
    dirty = false;
    pending = true;
  }
  auto err = packed ? writeAtomic(File, *packed) : packed.error();
  if (err) {
    std::lock_guard l(mu);
    dirty = true;
    return err;
  }
  std::error_code ec;
  for (auto& [g, path] : journals(File))
    if (g < gen) fs::remove(fsPath(path), ec);
  return {};
}

void Engine::note(int64_t gen, const std::string& line) {
  if (File.empty()) return;
  bool failed = false;
  {
    std::lock_guard n(noting);
    std::string path = File + "." + std::to_string(gen) + ".log";
    fd f{openFile(path, O_WRONLY | O_APPEND | O_CREAT)};
    failed = f.v < 0 || !writeAll(f.v, line + "\n") || !flush(f.v) || f.close() != 0;
    if (failed) base::Logf("journal %s: %s; saving the whole state", path, std::generic_category().message(errno));
  }
  if (!failed) return;
  // The listing is in the state already; a save that fails too leaves it for the next one.
  if (Error err = Save()) base::Logf("state: %v", err);
}

}  // namespace klq::dc
