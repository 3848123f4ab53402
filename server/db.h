// A thin SQLite layer: one connection, prepared statements, transactions.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace klq::server {

class Stmt {
 public:
  Stmt(sqlite3* db, std::string_view sql);
  ~Stmt();
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  Stmt& Bind(int i, int64_t v);
  Stmt& Bind(int i, int v) { return Bind(i, int64_t(v)); }
  Stmt& Bind(int i, bool v) { return Bind(i, int64_t(v)); }
  Stmt& Bind(int i, std::string_view v);
  Stmt& Bind(int i, const std::string& v) { return Bind(i, std::string_view(v)); }
  Stmt& Bind(int i, const char* v) { return Bind(i, std::string_view(v)); }
  Stmt& Bind(int i, std::optional<int64_t> v);
  Stmt& BindBlob(int i, std::string_view v);

  template <class... A>
  Stmt& Args(const A&... a) {
    int i = 0;
    (Bind(++i, a), ...);
    return *this;
  }

  // True while there is a row; false at the end. Errors are recorded in Err().
  bool Step();
  // Runs to the end.
  base::Error Exec();
  void Reset();

  int64_t Int(int col) const;
  std::string Text(int col) const;
  bool Null(int col) const;

  base::Error Err() const { return err_; }

 private:
  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
  base::Error err_;
};

class Db {
 public:
  static base::Result<std::unique_ptr<Db>> Open(const std::string& path);
  ~Db();
  sqlite3* Handle() { return db_; }
  base::Error Exec(std::string_view sql);
  int64_t Changes() const { return sqlite3_changes64(db_); }

 private:
  explicit Db(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

// BEGIN IMMEDIATE ... COMMIT; rolls back unless committed.
class Tx {
 public:
  explicit Tx(Db& db);
  ~Tx();
  base::Error Commit();
  base::Error Err() const { return err_; }

 private:
  Db& db_;
  bool done_ = false;
  base::Error err_;
};

}  // namespace klq::server
