#include "core.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <set>
#include <tuple>
#include <unordered_map>

#include "base/format.h"
#include "server/crypto.h"

namespace klq::server {

using base::Error;
using base::Errorf;
using base::Result;

namespace {

constexpr int kIterations = 200000;
constexpr int64_t kCodeLife = 300;        // seconds a sign-in code stays valid
constexpr int64_t kWebLife = 24 * 3600;  // seconds a browser session lasts
constexpr int kMaxDepth = 10000;
constexpr int64_t kUploadLife = 7 * 24 * 3600;  // seconds an idle upload session is kept
// Failed password attempts an account or an address has free; each one beyond doubles the wait
// before the next is heard, up to kMaxWait seconds.
constexpr int kFreeAttempts = 5;
constexpr int64_t kMaxWait = 15 * 60;
// A count is forgotten after a day without failures: an address shared by many (an office behind
// one gateway) is no longer cleared by a success, and its old typos must not make it wait forever.
constexpr int64_t kForget = 24 * 3600;

const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS users(id INTEGER PRIMARY KEY, login TEXT UNIQUE NOT NULL, salt BLOB NOT NULL,
  pwhash BLOB NOT NULL, iters INTEGER NOT NULL, quota INTEGER, top TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS devices(id TEXT PRIMARY KEY, user INTEGER NOT NULL, name TEXT NOT NULL, os TEXT NOT NULL,
  token TEXT UNIQUE NOT NULL, created INTEGER NOT NULL, gone INTEGER NOT NULL DEFAULT 0,
  wipe INTEGER NOT NULL DEFAULT 0, why TEXT NOT NULL DEFAULT '');
CREATE TABLE IF NOT EXISTS nodes(id TEXT PRIMARY KEY, owner INTEGER NOT NULL, parent TEXT NOT NULL, name TEXT NOT NULL,
  dir INTEGER NOT NULL, size INTEGER NOT NULL, mtime INTEGER NOT NULL, hash TEXT NOT NULL, seq INTEGER NOT NULL,
  pseq INTEGER NOT NULL DEFAULT 0, gone INTEGER NOT NULL DEFAULT 0, locked INTEGER NOT NULL DEFAULT 0);
CREATE UNIQUE INDEX IF NOT EXISTS nodes_name ON nodes(parent, name) WHERE gone = 0 AND parent <> '';
CREATE INDEX IF NOT EXISTS nodes_seq ON nodes(owner, seq);
CREATE INDEX IF NOT EXISTS nodes_parent ON nodes(parent);
CREATE TABLE IF NOT EXISTS roots(id INTEGER PRIMARY KEY, user INTEGER NOT NULL, section TEXT NOT NULL,
  kind TEXT NOT NULL, ref TEXT NOT NULL, top TEXT NOT NULL, owner INTEGER NOT NULL, perm TEXT NOT NULL,
  shownode INTEGER NOT NULL, offline INTEGER NOT NULL DEFAULT 0);
CREATE INDEX IF NOT EXISTS roots_user ON roots(user);
CREATE TABLE IF NOT EXISTS trash(node TEXT PRIMARY KEY, owner INTEGER NOT NULL, path TEXT NOT NULL, at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS uploads(device TEXT NOT NULL, id TEXT NOT NULL, root INTEGER NOT NULL, path TEXT NOT NULL,
  total INTEGER NOT NULL, offset INTEGER NOT NULL, created INTEGER NOT NULL, PRIMARY KEY(device, id));
CREATE TABLE IF NOT EXISTS codes(hash TEXT PRIMARY KEY, user INTEGER NOT NULL, challenge TEXT NOT NULL,
  name TEXT NOT NULL, os TEXT NOT NULL, expires INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS websessions(hash TEXT PRIMARY KEY, user INTEGER, csrf TEXT NOT NULL, expires INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS meta(k TEXT PRIMARY KEY, v INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS moves(node TEXT NOT NULL, seq INTEGER NOT NULL, origin TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS moves_node ON moves(node, seq);
CREATE INDEX IF NOT EXISTS nodes_hash ON nodes(hash);
INSERT OR IGNORE INTO meta(k, v) VALUES('epoch', 1);
)sql";

constexpr const char* kNodeCols = "id, parent, name, dir, size, mtime, hash, gone, locked, seq, owner";

Node ReadNode(const Stmt& s) {
  Node n;
  n.id = s.Text(0);
  n.parent = s.Text(1);
  n.name = s.Text(2);
  n.dir = s.Int(3) != 0;
  n.size = s.Int(4);
  n.mtime = s.Int(5);
  n.hash = s.Text(6);
  n.gone = s.Int(7) != 0;
  n.locked = s.Int(8) != 0;
  n.seq = s.Int(9);
  n.owner = s.Int(10);
  return n;
}

bool ValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1f) : n == 3 ? (c & 0x0f) : (c & 0x07);
    for (size_t k = 1; k < n; k++) {
      unsigned char d = s[i + k];
      if ((d >> 6) != 2) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
        (cp >= 0xd800 && cp <= 0xdfff))
      return false;
    i += n;
  }
  return true;
}

// At most max bytes of valid UTF-8 text, cut before a character, never inside one.
std::string CutUtf8(const std::string& s, size_t max) {
  if (s.size() <= max) return s;
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xc0) == 0x80) n--;
  return s.substr(0, n);
}

Json Conflict(bool exists, const std::optional<Json>& now) {
  return Json{{"error", exists ? "the name is taken" : "the item is another version"},
              {"exists", exists},
              {"now", now ? *now : Json(nullptr)}};
}

}  // namespace

std::string ApiError::Message() const {
  if (body.is_object() && body.contains("error") && body["error"].is_string())
    return base::Sprintf("%d: %s", status, body["error"].get<std::string>());
  return base::Sprintf("status %d", status);
}

Error Fail(int status, std::string text, bool reset) {
  Json body{{"error", std::move(text)}};
  if (reset) body["reset"] = true;
  return base::Make<ApiError>(status, std::move(body));
}

const ApiError* AsApi(const Error& err) { return base::As<ApiError>(err); }

Result<std::vector<std::string>> SplitPath(const std::string& path) {
  std::vector<std::string> names;
  if (path.empty()) return names;
  if (!ValidUtf8(path)) return base::Fail(Fail(400, "the path is not UTF-8"));
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    std::string name = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (name.empty()) return base::Fail(Fail(400, "the path has an empty name"));
    if (name == "." || name == "..") return base::Fail(Fail(400, "the path may not hold . or .."));
    if (name.find('\0') != std::string::npos) return base::Fail(Fail(400, "the path holds a NUL byte"));
    if (name.size() > 255) return base::Fail(Fail(400, "a name is too long"));
    names.push_back(std::move(name));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return names;
}

Result<std::unique_ptr<Core>> Core::Open(const std::string& dir, Clock clock, int iterations) {
  std::unique_ptr<Core> c(new Core());
  c->iterations_ = iterations > 0 ? iterations : kIterations;
  c->dir_ = dir;
  c->clock_ = clock ? std::move(clock) : [] { return int64_t(std::time(nullptr)); };
  auto blobs = Blobs::Open(dir);
  if (!blobs) return base::Fail(blobs.error());
  c->blobs_ = std::move(*blobs);
  std::error_code ec;
  std::filesystem::create_directories(dir + "/uploads", ec);
  auto db = Db::Open(dir + "/klq.db");
  if (!db) return base::Fail(db.error());
  c->db_ = std::move(*db);
  {
    base::Lock lock(c->mu_);  // no other thread knows the core yet
    if (Error err = c->Migrate()) return base::Fail(err);
  }
  return c;
}

Core::~Core() {
  if (serving_ >= 0) ::close(serving_);
}

Error Core::Serve() {
  if (serving_ >= 0) return Error();
  const int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Errorf("open %s: %s", dir_, std::strerror(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) return Errorf("%s is served by another klq-server already", dir_);
    return Errorf("lock %s: %s", dir_, std::strerror(e));
  }
  serving_ = fd;
  // Folders from before the program set its umask: no one else reads the store.
  for (const char* f : {"/klq.db", "/klq.db-wal", "/klq.db-shm"}) (void)::chmod((dir_ + f).c_str(), 0600);
  for (const char* d : {"/blobs", "/tmp", "/uploads"}) (void)::chmod((dir_ + d).c_str(), 0700);
  // Only now is nothing in flight: what earlier runs left behind can go.
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator(dir_ + "/tmp", ec)) std::filesystem::remove(e.path(), ec);
  DropStaleUploads();
  if (Error err = CatchUpUploads()) return err;
  CollectBlobs();
  return Error();
}

Error Core::Migrate() {
  if (Error err = db_->Exec(kSchema)) return err;
  {
    // Data folders from before upload sessions kept their hash state.
    Stmt has(db_->Handle(), "SELECT 1 FROM pragma_table_info('uploads') WHERE name = 'hstate'");
    if (!has.Step())
      if (Error err = db_->Exec("ALTER TABLE uploads ADD COLUMN hstate BLOB NOT NULL DEFAULT x''")) return err;
  }
  return Load();
}

Error Core::Load() {
  Stmt v(db_->Handle(), "PRAGMA data_version");
  if (v.Step()) version_ = v.Int(0);
  Stmt s(db_->Handle(), "SELECT COALESCE(MAX(seq), 0) FROM nodes");
  if (s.Step()) seq_ = std::max(seq_, s.Int(0));
  Stmt e(db_->Handle(), "SELECT v FROM meta WHERE k = 'epoch'");
  if (e.Step()) epoch_ = e.Int(0);
  return v.Err() ? v.Err() : s.Err() ? s.Err() : e.Err();
}

// An administrative command beside the server (user add) takes feed numbers too: after another
// connection's commit, continue from the numbers it used, or two changes would share one.
void Core::Fresh() {
  Stmt v(db_->Handle(), "PRAGMA data_version");
  if (v.Step() && v.Int(0) != version_) (void)Load();
}

// --- rows ------------------------------------------------------------------

std::optional<Node> Core::NodeById(const std::string& id) {
  Stmt s(db_->Handle(), std::string("SELECT ") + kNodeCols + " FROM nodes WHERE id = ?");
  s.Args(id);
  if (s.Step()) return ReadNode(s);
  return std::nullopt;
}

std::optional<Node> Core::Child(const std::string& parent, const std::string& name) {
  Stmt s(db_->Handle(), std::string("SELECT ") + kNodeCols + " FROM nodes WHERE parent = ? AND name = ? AND gone = 0");
  s.Args(parent, name);
  if (s.Step()) return ReadNode(s);
  return std::nullopt;
}

std::optional<User> Core::UserRow(int64_t id) {
  Stmt s(db_->Handle(), "SELECT id, login, quota, top FROM users WHERE id = ?");
  s.Args(id);
  if (!s.Step()) return std::nullopt;
  User u{s.Int(0), s.Text(1), std::nullopt, s.Text(3)};
  if (!s.Null(2)) u.quota = s.Int(2);
  return u;
}

Result<Root> Core::RootRow(int64_t id) {
  Stmt s(db_->Handle(), "SELECT id, user, section, kind, ref, top, owner, perm, shownode, offline FROM roots WHERE id = ?");
  s.Args(id);
  if (!s.Step()) return base::Fail(Fail(404, "unknown section"));
  Root r;
  r.id = s.Int(0);
  r.user = s.Int(1);
  r.section = s.Text(2);
  r.kind = s.Text(3);
  r.ref = s.Text(4);
  r.top = s.Text(5);
  r.owner = s.Int(6);
  r.perm = s.Text(7);
  r.shownode = s.Int(8) != 0;
  r.offline = s.Int(9) != 0;
  r.feed = r.section != "inbox";
  r.key = r.section == "mine" ? "mine" : base::Sprintf("%s-%d", r.section, r.id);
  return r;
}

Result<Node> Core::Walk(const Root& root, const std::vector<std::string>& names) {
  auto top = NodeById(root.top);
  if (!top || top->gone) return base::Fail(Fail(404, "the section is gone"));
  Node cur = *top;
  for (const auto& name : names) {
    if (!cur.dir) return base::Fail(Fail(404, "no such item"));
    auto next = Child(cur.id, name);
    if (!next) return base::Fail(Fail(404, "no such item"));
    cur = *next;
  }
  return cur;
}

std::string Core::NewId() const { return ids_ ? ids_() : Hex(RandomBytes(12)); }

Json Core::ChangeJson(const Root& root, const Node& n) const {
  bool top = n.id == root.top;
  Json j{{"node", root.shownode ? n.id : ""},
         {"parent", (top || !root.shownode) ? "" : n.parent},
         {"name", n.name},
         {"dir", n.dir},
         {"size", n.dir ? 0 : n.size},
         {"mtime", n.mtime},
         {"hash", n.dir ? "" : n.hash}};
  return j;
}

Result<Node> Core::Insert(const Root& root, const Node& parent, const std::string& name, bool dir, int64_t size,
                          const std::string& hash) {
  Node n;
  n.id = NewId();
  n.parent = parent.id;
  n.name = name;
  n.dir = dir;
  n.size = dir ? 0 : size;
  n.mtime = Now();
  n.hash = dir ? "" : hash;
  n.owner = root.owner;
  n.seq = NextSeq();
  Stmt s(db_->Handle(),
         "INSERT INTO nodes(id, owner, parent, name, dir, size, mtime, hash, seq) VALUES(?,?,?,?,?,?,?,?,?)");
  s.Args(n.id, n.owner, n.parent, n.name, n.dir, n.size, n.mtime, n.hash, n.seq);
  if (Error err = s.Exec()) return base::Fail(err);
  return n;
}

Error Core::Touch(const std::string& id) {
  Stmt s(db_->Handle(), "UPDATE nodes SET seq = ? WHERE id = ?");
  s.Args(NextSeq(), id);
  return s.Exec();
}

// Gives every node of the subtree a new place in the feed: after a move (so that feeds the tree
// entered or left see all of it) or a removal. A move from origin (the old parent) is recorded
// for each node, so that a feed can tell whether an item that left it had been in it.
Error Core::TouchTree(const std::string& id, bool moved, bool gone, const std::string& origin) {
  std::vector<std::string> todo{id};
  Stmt rec(db_->Handle(), "INSERT INTO moves(node, seq, origin) VALUES(?,?,?)");
  Stmt kids(db_->Handle(), "SELECT id FROM nodes WHERE parent = ? AND gone = 0");
  Stmt up(db_->Handle(), "UPDATE nodes SET seq = ?1, pseq = CASE WHEN ?2 THEN ?1 ELSE pseq END, "
                         "gone = CASE WHEN ?3 THEN 1 ELSE gone END WHERE id = ?4");
  size_t steps = 0;
  while (!todo.empty() && steps++ < 10000000) {
    std::string cur = std::move(todo.back());
    todo.pop_back();
    kids.Reset();
    kids.Args(cur);
    while (kids.Step()) todo.push_back(kids.Text(0));
    if (kids.Err()) return kids.Err();
    const int64_t seq = NextSeq();
    up.Reset();
    up.Args(seq, moved, gone, cur);
    if (Error err = up.Exec()) return err;
    if (moved) {
      rec.Reset();
      rec.Args(cur, seq, origin);
      if (Error err = rec.Exec()) return err;
    }
  }
  return Error();
}

bool Core::LeftSince(const std::string& id, int64_t from, const std::string& top,
                     std::unordered_map<std::string, bool>& memo) {
  Stmt s(db_->Handle(), "SELECT origin FROM moves WHERE node = ? AND seq > ?");
  s.Args(id, from);
  while (s.Step())
    if (Within(s.Text(0), top, memo)) return true;
  return false;
}

bool Core::Within(const std::string& id, const std::string& top, std::unordered_map<std::string, bool>& memo) {
  std::vector<std::string> chain;
  std::string cur = id;
  bool in = false;
  for (int i = 0; i < kMaxDepth; i++) {
    if (cur == top) {
      in = true;
      break;
    }
    auto m = memo.find(cur);
    if (m != memo.end()) {
      in = m->second;
      break;
    }
    chain.push_back(cur);
    Stmt s(db_->Handle(), "SELECT parent FROM nodes WHERE id = ?");
    s.Args(cur);
    if (!s.Step()) break;
    cur = s.Text(0);
    if (cur.empty()) break;
  }
  for (auto& c : chain) memo[c] = in;
  return in;
}

int64_t Core::Used(int64_t owner) {
  Stmt s(db_->Handle(), "SELECT COALESCE(SUM(size), 0) FROM nodes WHERE owner = ? AND gone = 0 AND dir = 0");
  s.Args(owner);
  return s.Step() ? s.Int(0) : 0;
}

std::string Core::Rev(const Root& root) {
  if (root.section == "mine") {
    Stmt s(db_->Handle(), "SELECT COALESCE(MAX(seq), 0) FROM nodes WHERE owner = ?");
    s.Args(root.owner);
    return base::Sprintf("%d", s.Step() ? s.Int(0) : 0);
  }
  // Every node below the top, removed ones included: their removal bumped their seq.
  Stmt s(db_->Handle(),
         "WITH RECURSIVE sub(id, seq) AS (SELECT id, seq FROM nodes WHERE id = ?1 "
         "UNION ALL SELECT n.id, n.seq FROM nodes n JOIN sub ON n.parent = sub.id) "
         "SELECT COALESCE(MAX(seq), 0) FROM sub");
  s.Args(root.top);
  return base::Sprintf("%d", s.Step() ? s.Int(0) : 0);
}

Error Core::CheckWrite(const Root& root) {
  if (root.offline) return Fail(503, "the section is offline");
  if (!root.Writable()) return Fail(403, "no write permission");
  return Error();
}

// --- accounts ----------------------------------------------------------------

Result<User> Core::AddUser(const std::string& login, const std::string& password) {
  if (login.empty() || login.size() > 200 || !ValidUtf8(login)) return base::Fail(Fail(400, "bad login"));
  std::string salt = RandomBytes(16);
  std::string hash = Pbkdf2(password, salt, iterations_);
  base::Lock lock(mu_);
  Tx tx(*db_);
  if (tx.Err()) return base::Fail(tx.Err());
  Fresh();
  {
    Stmt exists(db_->Handle(), "SELECT 1 FROM users WHERE login = ?");
    exists.Args(login);
    if (exists.Step()) return base::Fail(Fail(409, "the login is taken"));
  }
  User u;
  u.login = login;
  u.top = NewId();
  Stmt s(db_->Handle(), "INSERT INTO users(login, salt, pwhash, iters, top) VALUES(?,?,?,?,?)");
  s.Bind(1, login).BindBlob(2, salt).BindBlob(3, hash).Bind(4, iterations_).Bind(5, u.top);
  if (Error err = s.Exec()) return base::Fail(err);
  u.id = sqlite3_last_insert_rowid(db_->Handle());
  Stmt n(db_->Handle(),
         "INSERT INTO nodes(id, owner, parent, name, dir, size, mtime, hash, seq) VALUES(?,?,'',?,1,0,?,'',?)");
  n.Args(u.top, u.id, login, Now(), NextSeq());
  if (Error err = n.Exec()) return base::Fail(err);
  Stmt r(db_->Handle(),
         "INSERT INTO roots(user, section, kind, ref, top, owner, perm, shownode) VALUES(?,'mine','','',?,?,'write',1)");
  r.Args(u.id, u.top, u.id);
  if (Error err = r.Exec()) return base::Fail(err);
  if (Error err = tx.Commit()) return base::Fail(err);
  return u;
}

Result<User> Core::CheckPassword(const std::string& login, const std::string& password,
                                 const std::string& address) {
  std::vector<std::string> keys{"login " + login};
  if (!address.empty()) keys.push_back("address " + address);
  const int64_t now = Now();
  {
    base::Lock lock(attempts_mu_);
    for (const auto& k : keys)
      if (auto it = attempts_.find(k); it != attempts_.end() && it->second.until > now)
        return base::Fail(Fail(429, base::Sprintf("too many failed attempts; try again in %d s", it->second.until - now)));
  }
  auto u = VerifyPassword(login, password);
  base::Lock lock(attempts_mu_);
  if (u) {
    // Only the account is cleared: a guesser's own good password must not clear the address.
    attempts_.erase(keys[0]);
  } else {
    for (const auto& k : keys) {
      Attempts& a = attempts_[k];
      if (now - a.last > kForget) a.failed = 0;
      a.last = now;
      a.failed++;
      if (a.failed > kFreeAttempts)
        a.until = now + std::min<int64_t>(kMaxWait, int64_t(1) << std::min(a.failed - kFreeAttempts - 1, 20));
    }
  }
  // Entries of addresses long quiet are of no use.
  if (attempts_.size() > 100000)
    std::erase_if(attempts_, [&](const auto& e) { return e.second.last + kForget < now; });
  return u;
}

Result<User> Core::VerifyPassword(const std::string& login, const std::string& password) {
  std::string salt, hash;
  int64_t iters = 0, id = 0;
  {
    base::Lock lock(mu_);
    Stmt s(db_->Handle(), "SELECT id, salt, pwhash, iters FROM users WHERE login = ?");
    s.Args(login);
    if (s.Step()) {
      id = s.Int(0);
      salt = s.Text(1);
      hash = s.Text(2);
      iters = s.Int(3);
    }
  }
  if (id == 0) {
    // Same work for an unknown login, so that timing does not tell logins apart.
    (void)Pbkdf2(password, "klq-unknown-user", iterations_);
    return base::Fail(Fail(401, "wrong login or password"));
  }
  if (!ConstantEqual(Pbkdf2(password, salt, int(iters)), hash)) return base::Fail(Fail(401, "wrong login or password"));
  base::Lock lock(mu_);
  auto u = UserRow(id);
  if (!u) return base::Fail(Fail(401, "wrong login or password"));
  return *u;
}

Result<User> Core::UserByLogin(const std::string& login) {
  base::Lock lock(mu_);
  Stmt s(db_->Handle(), "SELECT id FROM users WHERE login = ?");
  s.Args(login);
  if (!s.Step()) return base::Fail(Fail(404, "no such user"));
  auto u = UserRow(s.Int(0));
  if (!u) return base::Fail(Fail(404, "no such user"));
  return *u;
}

Result<std::pair<Device, std::string>> Core::NewDevice(int64_t user, const std::string& name, const std::string& os) {
  std::string token = Secret();
  Device d;
  d.id = NewId();
  d.user = user;
  d.name = ValidUtf8(name) ? CutUtf8(name, 200) : "";
  d.os = ValidUtf8(os) ? CutUtf8(os, 200) : "";
  base::Lock lock(mu_);
  auto u = UserRow(user);
  if (!u) return base::Fail(Fail(404, "no such user"));
  d.login = u->login;
  Stmt s(db_->Handle(), "INSERT INTO devices(id, user, name, os, token, created) VALUES(?,?,?,?,?,?)");
  s.Args(d.id, user, d.name, d.os, HashToken(token), Now());
  if (Error err = s.Exec()) return base::Fail(err);
  return std::pair{d, token};
}

Result<Device> Core::DeviceByToken(const std::string& token) {
  base::Lock lock(mu_);
  Stmt s(db_->Handle(),
         "SELECT d.id, d.user, u.login, d.name, d.os, d.gone, d.wipe, d.why FROM devices d JOIN users u ON u.id = d.user "
         "WHERE d.token = ?");
  s.Args(HashToken(token));
  if (!s.Step()) return base::Fail(Fail(401, "the token is not accepted"));
  Device d{s.Text(0), s.Int(1), s.Text(2), s.Text(3), s.Text(4), s.Int(5) != 0, s.Int(6) != 0, s.Text(7)};
  return d;
}

Error Core::DeleteDevice(const std::string& id) {
  base::Lock lock(mu_);
  Stmt s(db_->Handle(), "DELETE FROM devices WHERE id = ?");
  s.Args(id);
  return s.Exec();
}

Error Core::Disconnect(const std::string& device, bool wipe, const std::string& why) {
  base::Lock lock(mu_);
  Stmt s(db_->Handle(), "UPDATE devices SET gone = 1, wipe = ?, why = ? WHERE id = ?");
  s.Args(wipe, why, device);
  if (Error err = s.Exec()) return err;
  if (db_->Changes() == 0) return Fail(404, "no such device");
  return Error();
}

Result<std::vector<Device>> Core::Devices(const std::string& login) {
  base::Lock lock(mu_);
  Stmt s(db_->Handle(),
         "SELECT d.id, d.user, u.login, d.name, d.os, d.gone, d.wipe, d.why FROM devices d JOIN users u ON u.id = d.user "
         "WHERE u.login = ? ORDER BY d.created, d.id");
  s.Args(login);
  std::vector<Device> out;
  while (s.Step())
    out.push_back({s.Text(0), s.Int(1), s.Text(2), s.Text(3), s.Text(4), s.Int(5) != 0, s.Int(6) != 0, s.Text(7)});
  if (s.Err()) return base::Fail(s.Err());
  return out;
}

// --- sign-in ---------------------------------------------------------------------

Result<std::string> Core::IssueCode(int64_t user, const std::string& challenge, const std::string& name,
                                    const std::string& os) {
  std::string code = Secret();
  base::Lock lock(mu_);
  Stmt gc(db_->Handle(), "DELETE FROM codes WHERE expires < ?");
  gc.Args(Now());
  (void)gc.Exec();
  Stmt s(db_->Handle(), "INSERT INTO codes(hash, user, challenge, name, os, expires) VALUES(?,?,?,?,?,?)");
  s.Args(HashToken(code), user, challenge, name, os, Now() + kCodeLife);
  if (Error err = s.Exec()) return base::Fail(err);
  return code;
}

Result<std::pair<std::string, std::string>> Core::Exchange(const std::string& code, const std::string& verifier) {
  int64_t user = 0, expires = 0;
  std::string challenge, name, os;
  {
    base::Lock lock(mu_);
    Stmt s(db_->Handle(), "SELECT user, challenge, name, os, expires FROM codes WHERE hash = ?");
    s.Args(HashToken(code));
    if (!s.Step()) return base::Fail(Fail(400, "unknown or used code"));
    user = s.Int(0);
    challenge = s.Text(1);
    name = s.Text(2);
    os = s.Text(3);
    expires = s.Int(4);
    // One attempt per code, right or wrong.
    Stmt d(db_->Handle(), "DELETE FROM codes WHERE hash = ?");
    d.Args(HashToken(code));
    if (Error err = d.Exec()) return base::Fail(err);
  }
  if (Now() > expires) return base::Fail(Fail(400, "the code has expired"));
  if (!ConstantEqual(Base64Url(Sha256Of(verifier)), challenge))
    return base::Fail(Fail(400, "the verifier does not match the challenge"));
  auto dev = NewDevice(user, name, os);
  if (!dev) return base::Fail(dev.error());
  return std::pair{dev->second, dev->first.login};
}

Result<std::pair<std::string, std::string>> Core::NewWebSession(std::optional<int64_t> user) {
  std::string sid = Secret(), csrf = Secret();
  base::Lock lock(mu_);
  Stmt gc(db_->Handle(), "DELETE FROM websessions WHERE expires < ?");
  gc.Args(Now());
  (void)gc.Exec();
  Stmt s(db_->Handle(), "INSERT INTO websessions(hash, user, csrf, expires) VALUES(?,?,?,?)");
  s.Args(HashToken(sid), user, csrf, Now() + kWebLife);
  if (Error err = s.Exec()) return base::Fail(err);
  return std::pair{sid, csrf};
}

std::optional<WebSession> Core::FindWebSession(const std::string& sid) {
  if (sid.empty()) return std::nullopt;
  base::Lock lock(mu_);
  Stmt s(db_->Handle(),
         "SELECT w.user, COALESCE(u.login, ''), w.csrf FROM websessions w LEFT JOIN users u ON u.id = w.user "
         "WHERE w.hash = ? AND w.expires >= ?");
  s.Args(HashToken(sid), Now());
  if (!s.Step()) return std::nullopt;
  WebSession w;
  if (!s.Null(0)) w.user = s.Int(0);
  w.login = s.Text(1);
  w.csrf = s.Text(2);
  return w;
}

Error Core::DropWebSession(const std::string& sid) {
  base::Lock lock(mu_);
  Stmt s(db_->Handle(), "DELETE FROM websessions WHERE hash = ?");
  s.Args(HashToken(sid));
  return s.Exec();
}

// --- sections ------------------------------------------------------------------------

Result<Json> Core::Roots(int64_t user) {
  base::Lock lock(mu_);
  std::vector<int64_t> ids;
  {
    Stmt s(db_->Handle(), "SELECT id FROM roots WHERE user = ? ORDER BY CASE section WHEN 'mine' THEN 0 "
                          "WHEN 'shares' THEN 1 ELSE 2 END, id");
    s.Args(user);
    while (s.Step()) ids.push_back(s.Int(0));
    if (s.Err()) return base::Fail(s.Err());
  }
  Json roots = Json::array();
  for (int64_t id : ids) {
    auto r = RootRow(id);
    if (!r) continue;
    auto top = NodeById(r->top);
    if (!top || top->gone) continue;  // the shared item was removed
    Json j{{"key", r->key},
           {"section", r->section},
           {"name", r->section == "mine" ? std::string("Мои файлы") : top->name},
           {"dir", top->dir},
           {"perm", r->perm},
           {"feed", r->feed},
           {"rev", Rev(*r)},
           {"share", r->kind == "share" ? r->ref : ""},
           {"link", r->kind == "link" ? r->ref : ""},
           {"disk", r->kind == "disk" ? r->ref : ""},
           {"node", r->shownode ? r->top : ""},
           {"offline", r->offline}};
    roots.push_back(std::move(j));
  }
  return Json{{"roots", std::move(roots)}};
}

Result<Root> Core::Resolve(int64_t user, const Addr& addr) {
  int given = !addr.share.empty() + !addr.link.empty() + !addr.disk.empty();
  if (given > 1) return base::Fail(Fail(400, "a section is addressed by one key"));
  base::Lock lock(mu_);
  Stmt s(db_->Handle(), "SELECT id FROM roots WHERE user = ? AND kind = ? AND ref = ?");
  const char* kind = !addr.share.empty() ? "share" : !addr.link.empty() ? "link" : !addr.disk.empty() ? "disk" : "";
  const std::string& ref = !addr.share.empty() ? addr.share : !addr.link.empty() ? addr.link : addr.disk;
  s.Args(user, kind, ref);
  if (!s.Step()) return base::Fail(Fail(404, "unknown section"));
  return RootRow(s.Int(0));
}

Result<Json> Core::Changes(const Root& root, const std::string& cursor, int64_t limit) {
  if (!root.feed) return base::Fail(Fail(400, "the section has no change feed"));
  limit = std::min<int64_t>(limit, max_page_);
  base::Lock lock(mu_);
  if (root.offline) return base::Fail(Fail(503, "the section is offline"));
  int64_t from = 0;
  if (!cursor.empty()) {
    long long e = 0, r = 0, q = 0;
    char tail = 0;
    if (std::sscanf(cursor.c_str(), "v1-%lld-%lld-%lld%c", &e, &r, &q, &tail) != 3 || q < 0)
      return base::Fail(Fail(400, "the cursor is not valid", true));
    if (e != epoch_ || r != root.id) return base::Fail(Fail(410, "the cursor has expired", true));
    from = q;
  }
  auto top = NodeById(root.top);
  if (!top || top->gone) return base::Fail(Fail(404, "the section is gone"));
  Json changes = Json::array();
  std::unordered_map<std::string, bool> memo;
  int64_t pos = from;
  size_t scanned = 0;
  bool mine = root.section == "mine";
  Stmt s(db_->Handle(), std::string("SELECT ") + kNodeCols + ", pseq FROM nodes WHERE owner = ? AND seq > ? "
                                                            "ORDER BY seq LIMIT 1000");
  bool end = false;
  while (int64_t(changes.size()) < limit && scanned < 200000 && !end) {
    s.Reset();
    s.Args(root.owner, pos);
    int rows = 0;
    while (int64_t(changes.size()) < limit && s.Step()) {
      rows++;
      scanned++;
      Node n = ReadNode(s);
      int64_t pseq = s.Int(11);
      pos = n.seq;
      bool in = mine || Within(n.id, root.top, memo);
      if (in && !n.gone) {
        changes.push_back(ChangeJson(root, n));
      } else if (from > 0 && (in || (pseq > from && LeftSince(n.id, from, root.top, memo)))) {
        changes.push_back(Json{{"node", n.id}, {"parent", ""}, {"name", ""}, {"dir", n.dir}, {"size", 0},
                               {"mtime", 0}, {"hash", ""}, {"gone", true}});
      }
    }
    if (s.Err()) return base::Fail(s.Err());
    if (rows < 1000 && int64_t(changes.size()) < limit) end = true;
  }
  bool more = false;
  {
    Stmt m(db_->Handle(), "SELECT 1 FROM nodes WHERE owner = ? AND seq > ? LIMIT 1");
    m.Args(root.owner, pos);
    more = m.Step();
  }
  return Json{{"changes", std::move(changes)},
              {"cursor", base::Sprintf("v1-%d-%d-%d", epoch_, root.id, pos)},
              {"more", more}};
}

Result<Json> Core::List(const Root& root, const std::string& path) {
  auto names = SplitPath(path);
  if (!names) return base::Fail(names.error());
  base::Lock lock(mu_);
  if (root.offline) return base::Fail(Fail(503, "the section is offline"));
  auto at = Walk(root, *names);
  if (!at) return base::Fail(at.error());
  Json entries = Json::array();
  if (!at->dir) {
    if (!names->empty()) return base::Fail(Fail(400, "not a folder"));
    entries.push_back(ChangeJson(root, *at));  // a section that is one file lists itself
  } else {
    Stmt s(db_->Handle(), std::string("SELECT ") + kNodeCols + " FROM nodes WHERE parent = ? AND gone = 0 ORDER BY name");
    s.Args(at->id);
    while (s.Step()) entries.push_back(ChangeJson(root, ReadNode(s)));
    if (s.Err()) return base::Fail(s.Err());
  }
  return Json{{"entries", std::move(entries)}};
}

Result<Node> Core::Mkdir(const Root& root, const std::string& path, const Expect& expect) {
  auto names = SplitPath(path);
  if (!names) return base::Fail(names.error());
  if (names->empty()) return base::Fail(Fail(400, "the path is empty"));
  base::Lock lock(mu_);
  if (Error err = CheckWrite(root)) return base::Fail(err);
  std::string last = names->back();
  names->pop_back();
  Tx tx(*db_);
  if (tx.Err()) return base::Fail(tx.Err());
  Fresh();
  auto parent = Walk(root, *names);
  if (!parent) return base::Fail(parent.error());
  if (!parent->dir) return base::Fail(Fail(404, "the parent is not a folder"));
  if (auto existing = Child(parent->id, last)) {
    if (existing->dir && !expect.fresh && expect.node.empty()) return *existing;
    return base::Fail(base::Make<ApiError>(412, Conflict(true, ChangeJson(root, *existing))));
  }
  if (!expect.node.empty() || !expect.hash.empty())
    return base::Fail(base::Make<ApiError>(412, Conflict(false, std::nullopt)));
  auto n = Insert(root, *parent, last, true, 0, "");
  if (!n) return n;
  if (Error err = tx.Commit()) return base::Fail(err);
  return n;
}

Result<Node> Core::Rename(const Root& root, const std::string& from, const std::string& to, const std::string& node) {
  auto src_names = SplitPath(from);
  if (!src_names) return base::Fail(src_names.error());
  auto dst_names = SplitPath(to);
  if (!dst_names) return base::Fail(dst_names.error());
  if (src_names->empty() || dst_names->empty()) return base::Fail(Fail(400, "the section's top cannot move"));
  base::Lock lock(mu_);
  if (Error err = CheckWrite(root)) return base::Fail(err);
  Tx tx(*db_);
  if (tx.Err()) return base::Fail(tx.Err());
  Fresh();
  auto src = Walk(root, *src_names);
  if (!src) return base::Fail(src.error());
  if (!node.empty() && src->id != node)
    return base::Fail(base::Make<ApiError>(412, Conflict(false, ChangeJson(root, *src))));
  std::string last = dst_names->back();
  dst_names->pop_back();
  auto parent = Walk(root, *dst_names);
  if (!parent) return base::Fail(parent.error());
  if (!parent->dir) return base::Fail(Fail(404, "the target folder is not a folder"));
  if (auto existing = Child(parent->id, last)) {
    if (existing->id == src->id) return *src;
    return base::Fail(base::Make<ApiError>(412, Conflict(true, ChangeJson(root, *existing))));
  }
  if (src->locked) return base::Fail(Fail(423, "the file is open in an editor"));
  if (src->dir) {
    std::unordered_map<std::string, bool> memo;
    if (parent->id == src->id || Within(parent->id, src->id, memo))
      return base::Fail(Fail(400, "a folder cannot move into itself"));
  }
  std::string old_parent = src->parent;
  Stmt s(db_->Handle(), "UPDATE nodes SET parent = ?, name = ?, seq = ? WHERE id = ?");
  s.Args(parent->id, last, NextSeq(), src->id);
  if (Error err = s.Exec()) return base::Fail(err);
  if (old_parent != parent->id) {
    if (Error err = TouchTree(src->id, true, false, old_parent)) return base::Fail(err);
    if (Error err = Touch(old_parent)) return base::Fail(err);
  }
  auto moved = NodeById(src->id);
  if (!moved) return base::Fail(Fail(500, "the moved item vanished"));
  if (Error err = tx.Commit()) return base::Fail(err);
  return *moved;
}

Result<Node> Core::Trash(const Root& root, const std::string& path, const Expect& expect) {
  auto names = SplitPath(path);
  if (!names) return base::Fail(names.error());
  if (names->empty()) return base::Fail(Fail(400, "the section's top cannot be deleted"));
  base::Lock lock(mu_);
  if (Error err = CheckWrite(root)) return base::Fail(err);
  Tx tx(*db_);
  if (tx.Err()) return base::Fail(tx.Err());
  Fresh();
  auto n = Walk(root, *names);
  if (!n) return base::Fail(n.error());
  if ((!expect.node.empty() && n->id != expect.node) || (!expect.hash.empty() && (n->dir || n->hash != expect.hash)))
    return base::Fail(base::Make<ApiError>(412, Conflict(false, ChangeJson(root, *n))));
  {
    Stmt locked(db_->Handle(),
                "WITH RECURSIVE sub(id) AS (SELECT ?1 UNION ALL SELECT n.id FROM nodes n JOIN sub ON n.parent = sub.id "
                "WHERE n.gone = 0) SELECT 1 FROM nodes WHERE id IN sub AND locked = 1 LIMIT 1");
    locked.Args(n->id);
    if (locked.Step()) return base::Fail(Fail(423, "a file is open in an editor"));
  }
  if (Error err = TouchTree(n->id, false, true, "")) return base::Fail(err);
  Stmt t(db_->Handle(), "INSERT OR REPLACE INTO trash(node, owner, path, at) VALUES(?,?,?,?)");
  t.Args(n->id, n->owner, path, Now());
  if (Error err = t.Exec()) return base::Fail(err);
  if (Error err = tx.Commit()) return base::Fail(err);
  return *n;
}

Result<Node> Core::FileAt(const Root& root, const std::string& path) {
  auto names = SplitPath(path);
  if (!names) return base::Fail(names.error());
  base::Lock lock(mu_);
  if (root.offline) return base::Fail(Fail(503, "the section is offline"));
  auto n = Walk(root, *names);
  if (!n) return base::Fail(n.error());
  if (n->dir) return base::Fail(Fail(400, "a folder has no content"));
  return n;
}

Error Core::CheckUpload(const Root& root, const std::string& path, const Expect& expect, int64_t size,
                        bool preconditions, int64_t* room) {
  auto names = SplitPath(path);
  if (!names) return names.error();
  if (names->empty()) return Fail(400, "the path is empty");
  if (size < 0 || size > kMaxFileSize) return Fail(400, "bad size");
  base::Lock lock(mu_);
  if (Error err = CheckWrite(root)) return err;
  std::string last = names->back();
  names->pop_back();
  auto parent = Walk(root, *names);
  if (!parent) return parent.error();
  if (!parent->dir) return Fail(404, "the parent is not a folder");
  auto existing = Child(parent->id, last);
  std::optional<Json> now;
  if (existing) now = ChangeJson(root, *existing);
  if (!preconditions) {
    if (existing && existing->dir) existing.reset();
  } else if (expect.fresh && existing) {
    return base::Make<ApiError>(412, Conflict(true, now));
  } else if (!expect.node.empty() && (!existing || existing->id != expect.node)) {
    return base::Make<ApiError>(412, Conflict(false, now));
  } else if (!expect.hash.empty() && (!existing || existing->dir || existing->hash != expect.hash)) {
    return base::Make<ApiError>(412, Conflict(false, now));
  } else if (existing && existing->dir) {
    return base::Make<ApiError>(412, Conflict(true, now));
  }
  if (existing && existing->locked) return Fail(423, "the file is open in an editor");
  if (room) *room = kMaxFileSize;
  if (auto owner = UserRow(root.owner); owner && owner->quota) {
    // Sizes are at most kMaxFileSize and stored files sum to far less than 2^63: no overflow.
    const int64_t used = Used(root.owner) - (existing ? existing->size : 0);
    const int64_t left = std::max<int64_t>(0, *owner->quota - used);
    if (size > left) return Fail(507, "not enough space");
    if (room) *room = std::min(left, kMaxFileSize);
  }
  return Error();
}

Result<Node> Core::CommitUpload(const Root& root, const std::string& path, const Expect& expect,
                                const std::string& hash, int64_t size) {
  if (Error err = CheckUpload(root, path, expect, size)) return base::Fail(err);
  auto names = SplitPath(path);
  if (!names) return base::Fail(names.error());
  base::Lock lock(mu_);
  Tx tx(*db_);
  if (tx.Err()) return base::Fail(tx.Err());
  Fresh();
  // Checked again inside the transaction: another request may have come between.
  std::string last = names->back();
  names->pop_back();
  auto parent = Walk(root, *names);
  if (!parent) return base::Fail(parent.error());
  auto existing = Child(parent->id, last);
  if (existing && (existing->dir || existing->locked || (expect.fresh) ||
                   (!expect.node.empty() && existing->id != expect.node) ||
                   (!expect.hash.empty() && existing->hash != expect.hash)))
    return base::Fail(base::Make<ApiError>(412, Conflict(existing->dir || expect.fresh, ChangeJson(root, *existing))));
  if (!existing && (!expect.node.empty() || !expect.hash.empty()))
    return base::Fail(base::Make<ApiError>(412, Conflict(false, std::nullopt)));
  Node result;
  if (existing) {
    result = *existing;
    result.size = size;
    result.hash = hash;
    result.mtime = Now();
    result.seq = NextSeq();
    Stmt s(db_->Handle(), "UPDATE nodes SET size = ?, hash = ?, mtime = ?, seq = ? WHERE id = ?");
    s.Args(result.size, result.hash, result.mtime, result.seq, result.id);
    if (Error err = s.Exec()) return base::Fail(err);
  } else {
    auto n = Insert(root, *parent, last, false, size, hash);
    if (!n) return n;
    result = *n;
  }
  if (Error err = tx.Commit()) return base::Fail(err);
  return result;
}

Result<Json> Core::Me(int64_t user) {
  base::Lock lock(mu_);
  auto u = UserRow(user);
  if (!u) return base::Fail(Fail(401, "no such user"));
  return Json{{"login", u->login}, {"used", Used(user)}, {"quota", u->quota ? Json(*u->quota) : Json(nullptr)}};
}

// --- upload sessions ----------------------------------------------------------------

std::string Core::UploadFile(const std::string& device, const std::string& id) const {
  return dir_ + "/uploads/" + HashToken(device + "\n" + id);
}

// Sessions untouched for a week are given up, with the bytes they hold.
void Core::DropStaleUploads() {
  std::vector<std::pair<std::string, std::string>> stale;
  {
    base::Lock lock(mu_);
    Stmt s(db_->Handle(), "SELECT device, id FROM uploads WHERE created < ?");
    s.Args(Now() - kUploadLife);
    while (s.Step()) stale.emplace_back(s.Text(0), s.Text(1));
  }
  for (auto& [device, id] : stale) (void)DropUpload(device, id);
}

// A later chunk's row is committed without a flush of its own (see SaveUpload): after a crash it
// may stand behind what was acknowledged. Each chunk's bytes were flushed before its answer, and a
// chunk that failed was cut off the file, so the file's length is where the session stands; the
// hash state may lag, and the next chunk catches it up from the file.
Error Core::CatchUpUploads() {
  base::Lock lock(mu_);
  std::vector<std::tuple<std::string, std::string, int64_t>> behind;
  {
    Stmt s(db_->Handle(), "SELECT device, id, total, offset FROM uploads");
    while (s.Step()) {
      struct stat st {};
      if (::stat(UploadFile(s.Text(0), s.Text(1)).c_str(), &st) == 0 && st.st_size > s.Int(3) &&
          st.st_size <= s.Int(2))
        behind.emplace_back(s.Text(0), s.Text(1), int64_t(st.st_size));
    }
  }
  for (const auto& [device, id, offset] : behind) {
    Stmt u(db_->Handle(), "UPDATE uploads SET offset = ? WHERE device = ? AND id = ?");
    u.Args(offset, device, id);
    if (Error err = u.Exec()) return err;
  }
  return Error();
}

void Core::CollectBlobs() {
  namespace fs = std::filesystem;
  base::Lock lock(mu_);
  std::set<std::string> sessions;
  {
    Stmt s(db_->Handle(), "SELECT device, id FROM uploads");
    while (s.Step()) sessions.insert(UploadFile(s.Text(0), s.Text(1)));
  }
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir_ + "/uploads", ec))
    if (!sessions.count(e.path().string())) fs::remove(e.path(), ec);
  Stmt used(db_->Handle(), "SELECT 1 FROM nodes WHERE hash = ? LIMIT 1");
  for (auto& folder : fs::directory_iterator(dir_ + "/blobs", ec)) {
    for (auto& e : fs::directory_iterator(folder.path(), ec)) {
      used.Reset();
      used.Args(e.path().filename().string());
      if (!used.Step() && !used.Err()) fs::remove(e.path(), ec);
    }
  }
}

Error Core::Backup(const std::string& dest) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(dest + "/blobs", ec);
  if (ec) return Errorf("create %s: %s", dest, ec.message());
  const std::string copy = dest + "/klq.db.part";
  fs::remove(copy, ec);
  {
    sqlite3* to = nullptr;
    if (sqlite3_open_v2(copy.c_str(), &to, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
      Error err = Errorf("open %s: %s", copy, to ? sqlite3_errmsg(to) : "out of memory");
      sqlite3_close(to);
      return err;
    }
    base::Lock lock(mu_);
    sqlite3_backup* b = sqlite3_backup_init(to, "main", db_->Handle(), "main");
    int rc = b ? SQLITE_OK : sqlite3_errcode(to);
    while (b && (rc = sqlite3_backup_step(b, -1)) != SQLITE_DONE) {
      if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED && rc != SQLITE_OK) break;
      sqlite3_sleep(20);  // the server is writing: its transactions are short
    }
    if (b) sqlite3_backup_finish(b);
    Error err = rc == SQLITE_DONE ? Error() : Errorf("backup to %s: %s", copy, sqlite3_errstr(rc));
    sqlite3_close(to);
    if (err) return err;
  }
  std::vector<std::string> hashes;
  {
    auto db = Db::Open(copy);
    if (!db) return db.error();
    Stmt s((*db)->Handle(), "SELECT DISTINCT hash FROM nodes WHERE dir = 0 AND hash <> ''");
    while (s.Step()) hashes.push_back(s.Text(0));
    if (s.Err()) return s.Err();
    // Served again, the copy is older than what devices have read: their cursors expire, so that
    // they read their sections anew instead of waiting for feed numbers they have seen. Upload
    // sessions are not copied with their bytes, so their records go too.
    if (Error err = (*db)->Exec("UPDATE meta SET v = v + 1 WHERE k = 'epoch'; DELETE FROM uploads;")) return err;
    // The copy is one file: no journal beside it.
    if (Error err = (*db)->Exec("PRAGMA journal_mode=DELETE")) return err;
  }
  int64_t missing = 0;
  for (const auto& h : hashes) {
    if (h.size() < 3 || h.find('/') != std::string::npos) continue;
    const std::string folder = dest + "/blobs/" + h.substr(0, 2), target = folder + "/" + h;
    if (fs::exists(target, ec)) continue;
    fs::create_directories(folder, ec);
    const std::string part = target + ".part";
    if (!fs::copy_file(blobs_->PathOf(h), part, fs::copy_options::overwrite_existing, ec)) {
      if (!fs::exists(blobs_->PathOf(h))) {
        missing++;
        continue;
      }
      return Errorf("copy %s: %s", blobs_->PathOf(h), ec.message());
    }
    if (Error err = SyncFile(part)) return err;
    fs::rename(part, target, ec);
    if (ec) return Errorf("rename %s: %s", part, ec.message());
  }
  if (missing > 0) return Errorf("%d files were removed on the server during the backup; run it again", missing);
  // Only now does the folder hold a database, and never one beside a journal of another.
  fs::remove(dest + "/klq.db-wal", ec);
  fs::remove(dest + "/klq.db-shm", ec);
  if (Error err = SyncFile(copy)) return err;
  fs::rename(copy, dest + "/klq.db", ec);
  if (ec) return Errorf("rename %s: %s", copy, ec.message());
  return SyncDir(dest);
}

void Core::HoldBlob(const std::string& hash) {
  base::Lock lock(mu_);
  held_[hash]++;
}

void Core::ReleaseBlob(const std::string& hash) {
  base::Lock lock(mu_);
  if (auto it = held_.find(hash); it != held_.end() && --it->second <= 0) held_.erase(it);
  if (held_.count(hash)) return;
  Stmt used(db_->Handle(), "SELECT 1 FROM nodes WHERE hash = ? LIMIT 1");
  used.Args(hash);
  if (!used.Step() && !used.Err()) ::unlink(blobs_->PathOf(hash).c_str());
}

std::optional<UploadSession> Core::FindUpload(const std::string& device, const std::string& id) {
  base::Lock lock(mu_);
  Stmt s(db_->Handle(), "SELECT root, path, total, offset, hstate FROM uploads WHERE device = ? AND id = ?");
  s.Args(device, id);
  if (!s.Step()) return std::nullopt;
  return UploadSession{s.Int(0), s.Text(1), s.Int(2), s.Int(3), UploadFile(device, id), s.Text(4)};
}

Error Core::SaveUpload(const std::string& device, const std::string& id, const UploadSession& u, bool first) {
  base::Lock lock(mu_);
  // A second flush per chunk would cost about as much as the chunk's own. Once the row exists,
  // the session's file records its progress (the next start reads it back), so a later row only has
  // to be consistent, which the log keeps without a flush; the next flushed commit takes it along.
  if (!first)
    if (Error err = db_->Exec("PRAGMA synchronous=NORMAL")) return err;
  Stmt s(db_->Handle(), "INSERT OR REPLACE INTO uploads(device, id, root, path, total, offset, created, hstate) "
                        "VALUES(?,?,?,?,?,?,?,?)");
  s.Args(device, id, u.root, u.path, u.total, u.offset, Now());
  s.BindBlob(8, u.hstate);
  Error err = s.Exec();
  if (!first)
    if (Error back = db_->Exec("PRAGMA synchronous=FULL"); back && !err) err = back;
  return err;
}

Error Core::DropUpload(const std::string& device, const std::string& id) {
  base::Lock lock(mu_);
  Stmt s(db_->Handle(), "DELETE FROM uploads WHERE device = ? AND id = ?");
  s.Args(device, id);
  Error err = s.Exec();
  ::unlink(UploadFile(device, id).c_str());
  return err;
}

// --- control --------------------------------------------------------------------------

Result<Root> Core::Mine(const std::string& login) {
  auto u = UserByLogin(login);
  if (!u) return base::Fail(u.error());
  return Resolve(u->id, Addr{});
}

Result<std::string> Core::AddRoot(const std::string& owner, const std::string& path, const std::string& to,
                                  const std::string& section, const std::string& kind, const std::string& perm,
                                  bool shownode) {
  if (section != "shares" && section != "inbox") return base::Fail(Fail(400, "section must be shares or inbox"));
  if (kind != "share" && kind != "link" && kind != "disk") return base::Fail(Fail(400, "kind must be share, link or disk"));
  if (perm != "read" && perm != "write") return base::Fail(Fail(400, "perm must be read or write"));
  auto mine = Mine(owner);
  if (!mine) return base::Fail(mine.error());
  auto target = UserByLogin(to);
  if (!target) return base::Fail(target.error());
  auto names = SplitPath(path);
  if (!names) return base::Fail(names.error());
  base::Lock lock(mu_);
  auto n = Walk(*mine, *names);
  if (!n) return base::Fail(n.error());
  if (section == "shares" && !n->dir) return base::Fail(Fail(400, "only folders are shared"));
  Stmt s(db_->Handle(),
         "INSERT INTO roots(user, section, kind, ref, top, owner, perm, shownode) VALUES(?,?,?,?,?,?,?,?)");
  s.Args(target->id, section, kind, Hex(RandomBytes(8)), n->id, mine->owner, perm, shownode);
  if (Error err = s.Exec()) return base::Fail(err);
  auto r = RootRow(sqlite3_last_insert_rowid(db_->Handle()));
  if (!r) return base::Fail(r.error());
  return r->key;
}

Result<Root> Core::RootByKey(const std::string& login, const std::string& key) {
  auto u = UserByLogin(login);
  if (!u) return base::Fail(u.error());
  base::Lock lock(mu_);
  Stmt s(db_->Handle(), "SELECT id FROM roots WHERE user = ?");
  s.Args(u->id);
  std::vector<int64_t> ids;
  while (s.Step()) ids.push_back(s.Int(0));
  for (int64_t id : ids) {
    auto r = RootRow(id);
    if (r && r->key == key) return r;
  }
  return base::Fail(Fail(404, "unknown section"));
}

Error Core::SetOffline(const std::string& login, const std::string& key, bool offline) {
  auto r = RootByKey(login, key);
  if (!r) return r.error();
  base::Lock lock(mu_);
  Stmt s(db_->Handle(), "UPDATE roots SET offline = ? WHERE id = ?");
  s.Args(offline, r->id);
  return s.Exec();
}

Error Core::SetPerm(const std::string& login, const std::string& key, const std::string& perm) {
  if (perm != "read" && perm != "write") return Fail(400, "perm must be read or write");
  auto r = RootByKey(login, key);
  if (!r) return r.error();
  base::Lock lock(mu_);
  Stmt s(db_->Handle(), "UPDATE roots SET perm = ? WHERE id = ?");
  s.Args(perm, r->id);
  return s.Exec();
}

Error Core::SetQuota(const std::string& login, std::optional<int64_t> quota) {
  if (quota && *quota < 0) return Fail(400, "quota must be a byte count");
  auto u = UserByLogin(login);
  if (!u) return u.error();
  base::Lock lock(mu_);
  Stmt s(db_->Handle(), "UPDATE users SET quota = ? WHERE id = ?");
  s.Bind(1, quota).Bind(2, u->id);
  return s.Exec();
}

Error Core::SetLock(const std::string& login, const std::string& path, bool locked) {
  auto mine = Mine(login);
  if (!mine) return mine.error();
  auto names = SplitPath(path);
  if (!names) return names.error();
  base::Lock lock(mu_);
  auto n = Walk(*mine, *names);
  if (!n) return n.error();
  Stmt s(db_->Handle(), "UPDATE nodes SET locked = ? WHERE id = ?");
  s.Args(locked, n->id);
  return s.Exec();
}

Error Core::ExpireCursors() {
  base::Lock lock(mu_);
  Stmt s(db_->Handle(), "UPDATE meta SET v = v + 1 WHERE k = 'epoch'");
  if (Error err = s.Exec()) return err;
  epoch_++;
  return Error();
}

}  // namespace klq::server
