#include "linux/store.h"

#include <sqlite3.h>

#include "base/format.h"

namespace klq::linux {

namespace {

// One prepared statement, finalized on the way out.
class stmt {
 public:
  stmt(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &s_, nullptr); }
  ~stmt() { sqlite3_finalize(s_); }
  stmt(const stmt&) = delete;
  stmt& operator=(const stmt&) = delete;
  sqlite3_stmt* get() { return s_; }
  void text(int i, const std::string& v) { sqlite3_bind_text(s_, i, v.data(), int(v.size()), SQLITE_TRANSIENT); }
  void num(int i, int64_t v) { sqlite3_bind_int64(s_, i, v); }

 private:
  sqlite3_stmt* s_ = nullptr;
};

int flagsOf(const Mark& m) {
  return (m.dir ? 1 : 0) | (m.inSync ? 2 : 0) | (m.here ? 4 : 0) | (m.pinned ? 8 : 0) | (m.lazy ? 16 : 0) |
         (m.modified ? 32 : 0) | (m.unknown ? 64 : 0);
}

Mark markOf(std::string key, int f, int64_t size, int64_t mtime) {
  Mark m;
  m.key = std::move(key);
  m.dir = f & 1;
  m.inSync = f & 2;
  m.here = f & 4;
  m.pinned = f & 8;
  m.lazy = f & 16;
  m.modified = f & 32;
  m.unknown = f & 64;
  m.size = size;
  m.mtime = mtime;
  return m;
}

}  // namespace

std::pair<std::map<std::string, Mark>::const_iterator, std::map<std::string, Mark>::const_iterator> below(
    const std::map<std::string, Mark>& marks, const std::string& dir) {
  if (dir.empty()) return {marks.begin(), marks.end()};
  // "dir/" up to "dir0": '0' follows '/'.
  return {marks.lower_bound(dir + "/"), marks.lower_bound(dir + "0")};
}

Result<std::unique_ptr<Store>> Store::Open(const std::string& file) {
  std::unique_ptr<Store> s(new Store());
  if (file.empty()) return s;
  if (sqlite3_open_v2(file.c_str(), &s->db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    Error err = base::Errorf("open %s: %s", file, s->db_ ? sqlite3_errmsg(s->db_) : "out of memory");
    return base::Fail(err);
  }
  {
    stmt t(s->db_, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'marks'");
    s->made_ = sqlite3_step(t.get()) != SQLITE_ROW;
  }
  KLQ_TRY(s->exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
                  "CREATE TABLE IF NOT EXISTS marks (path TEXT PRIMARY KEY, key TEXT NOT NULL, flags INTEGER NOT "
                  "NULL, size INTEGER NOT NULL, mtime INTEGER NOT NULL)"));
  stmt q(s->db_, "SELECT path, key, flags, size, mtime FROM marks");
  while (sqlite3_step(q.get()) == SQLITE_ROW) {
    auto col = [&](int i) {
      const char* t = reinterpret_cast<const char*>(sqlite3_column_text(q.get(), i));
      return std::string(t ? t : "", size_t(sqlite3_column_bytes(q.get(), i)));
    };
    s->marks_[col(0)] = markOf(col(1), sqlite3_column_int(q.get(), 2), sqlite3_column_int64(q.get(), 3),
                               sqlite3_column_int64(q.get(), 4));
  }
  return s;
}

Store::~Store() {
  if (db_) sqlite3_close(db_);
}

Error Store::exec(const std::string& sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
    Error err = base::Errorf("store: %s", msg ? msg : "failed");
    sqlite3_free(msg);
    return err;
  }
  return {};
}

Error Store::write(const std::string& path, const Mark& m) {
  if (!db_) return {};
  stmt q(db_, "INSERT OR REPLACE INTO marks (path, key, flags, size, mtime) VALUES (?, ?, ?, ?, ?)");
  q.text(1, path);
  q.text(2, m.key);
  q.num(3, flagsOf(m));
  q.num(4, m.size);
  q.num(5, m.mtime);
  if (sqlite3_step(q.get()) != SQLITE_DONE) return base::Errorf("store %s: %s", path, sqlite3_errmsg(db_));
  return {};
}

Error Store::erase(const std::string& path) {
  if (!db_) return {};
  stmt q(db_, "DELETE FROM marks WHERE path = ?");
  q.text(1, path);
  if (sqlite3_step(q.get()) != SQLITE_DONE) return base::Errorf("store %s: %s", path, sqlite3_errmsg(db_));
  return {};
}

std::optional<Mark> Store::get(const std::string& path) const {
  auto it = marks_.find(path);
  if (it == marks_.end()) return std::nullopt;
  return it->second;
}

Error Store::put(const std::string& path, const Mark& m) {
  auto it = marks_.find(path);
  if (it != marks_.end() && it->second == m) return {};
  marks_[path] = m;
  return write(path, m);
}

Error Store::drop(const std::string& path) {
  if (db_) KLQ_TRY(exec("BEGIN"));
  Error err = dropRows(path);
  if (db_) (void)exec(err ? "ROLLBACK" : "COMMIT");  // the memory copy stands either way
  return err;
}

Error Store::dropRows(const std::string& path) {
  std::vector<std::string> gone;
  if (marks_.count(path)) gone.push_back(path);
  auto [a, b] = below(marks_, path);
  for (auto it = a; it != b; ++it) gone.push_back(it->first);
  Error err;
  for (auto& p : gone) {
    marks_.erase(p);
    if (!err) err = erase(p);
  }
  return err;
}

Error Store::move(const std::string& from, const std::string& to) {
  if (from == to) return {};
  std::vector<std::pair<std::string, Mark>> moving;
  if (auto it = marks_.find(from); it != marks_.end()) moving.emplace_back("", it->second);
  auto [a, b] = below(marks_, from);
  for (auto it = a; it != b; ++it) moving.emplace_back(it->first.substr(from.size()), it->second);
  if (db_) KLQ_TRY(exec("BEGIN"));
  Error err = dropRows(to);
  if (!err) err = dropRows(from);
  for (auto& [rest, m] : moving) {
    marks_[to + rest] = m;
    if (!err) err = write(to + rest, m);
  }
  if (db_) (void)exec(err ? "ROLLBACK" : "COMMIT");  // the memory copy stands either way
  return err;
}

std::optional<std::string> Store::find(const std::string& key) const {
  for (auto& [p, m] : marks_)
    if (m.key == key) return p;
  return std::nullopt;
}

}  // namespace klq::linux
