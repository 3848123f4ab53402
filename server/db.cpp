#include "db.h"

#include "base/format.h"

namespace klq::server {

using base::Error;
using base::Errorf;

Stmt::Stmt(sqlite3* db, std::string_view sql) : db_(db) {
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &st_, nullptr) != SQLITE_OK)
    err_ = Errorf("sqlite prepare: %s", sqlite3_errmsg(db));
}

Stmt::~Stmt() { sqlite3_finalize(st_); }

Stmt& Stmt::Bind(int i, int64_t v) {
  if (st_) sqlite3_bind_int64(st_, i, v);
  return *this;
}

Stmt& Stmt::Bind(int i, std::string_view v) {
  if (st_) sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  return *this;
}

Stmt& Stmt::Bind(int i, std::optional<int64_t> v) {
  if (!st_) return *this;
  if (v)
    sqlite3_bind_int64(st_, i, *v);
  else
    sqlite3_bind_null(st_, i);
  return *this;
}

Stmt& Stmt::BindBlob(int i, std::string_view v) {
  if (st_) sqlite3_bind_blob(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  return *this;
}

bool Stmt::Step() {
  if (!st_ || err_) return false;
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc != SQLITE_DONE) err_ = Errorf("sqlite: %s", sqlite3_errmsg(db_));
  return false;
}

Error Stmt::Exec() {
  while (Step()) {
  }
  return err_;
}

void Stmt::Reset() {
  if (st_) {
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
  }
  err_ = Error();
}

int64_t Stmt::Int(int col) const { return sqlite3_column_int64(st_, col); }

std::string Stmt::Text(int col) const {
  auto* p = reinterpret_cast<const char*>(sqlite3_column_blob(st_, col));
  int n = sqlite3_column_bytes(st_, col);
  return p ? std::string(p, n) : std::string();
}

bool Stmt::Null(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }

base::Result<std::unique_ptr<Db>> Db::Open(const std::string& path) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    Error err = Errorf("open %s: %s", path, db ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close(db);
    return base::Fail(err);
  }
  sqlite3_busy_timeout(db, 5000);
  std::unique_ptr<Db> d(new Db(db));
  // WAL with full sync: a commit that returned is on disk.
  if (Error err = d->Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;")) return base::Fail(err);
  return d;
}

Db::~Db() { sqlite3_close(db_); }

Error Db::Exec(std::string_view sql) {
  std::string s(sql);
  char* msg = nullptr;
  if (sqlite3_exec(db_, s.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
    Error err = Errorf("sqlite: %s", msg ? msg : "error");
    sqlite3_free(msg);
    return err;
  }
  return Error();
}

Tx::Tx(Db& db) : db_(db) { err_ = db_.Exec("BEGIN IMMEDIATE"); }

Tx::~Tx() {
  if (!done_ && !err_) (void)db_.Exec("ROLLBACK");
}

Error Tx::Commit() {
  if (err_) return err_;
  done_ = true;
  if (Error err = db_.Exec("COMMIT")) {
    (void)db_.Exec("ROLLBACK");
    return err;
  }
  return Error();
}

}  // namespace klq::server
