// A thin RAII layer over the SQLite C API, used only inside the index component.
//
// A Conn owns one connection and its cache of prepared statements; a Query is one use
// of a cached statement and resets it (bindings included) when it goes out of scope, so
// no statement keeps a read snapshot open between calls. Neither type locks: DB hands a
// Conn to one thread at a time.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"
#include "base/result.h"

namespace velbrook::index {

// SQLite's error for result code rc, with the connection's message when it has one.
// Busy results carry kBusy as their cause.
base::Error SqliteError(sqlite3* db, int rc);

class Query {
 public:
  Query(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Query(Query&& o) noexcept;
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;
  Query& operator=(Query&&) = delete;
  ~Query();

  // Bind the next parameter. Text and blobs are copied.
  Query& Text(std::string_view v);
  // An empty value binds a zero-length blob, never NULL.
  Query& Blob(std::string_view v);
  Query& Int(int64_t v);

  // Advances: true when a row is ready, false once the statement is done.
  base::Result<bool> Step();
  // Runs the statement to its end, ignoring rows.
  base::Error Run();

  sqlite3_stmt* stmt() const { return stmt_; }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_;
  int next_ = 1;
  base::Error bind_err_;
};

// Reads the columns of the current row left to right. Each reader checks the stored
// type; the first mismatch is kept and later reads return zero values.
class Row {
 public:
  explicit Row(const Query& q) : stmt_(q.stmt()) {}

  int64_t Int();
  bool Bool() { return Int() != 0; }
  std::string Text();
  // NULL and a zero-length blob both read as empty.
  std::string Blob();

  const base::Error& err() const { return err_; }

 private:
  bool Check(bool ok, const char* want);

  sqlite3_stmt* stmt_;
  int col_ = 0;
  base::Error err_;
};

class Conn {
 public:
  // Opens the file read-write (created when missing) or read-only.
  static base::Result<std::unique_ptr<Conn>> Open(const std::string& path, bool read_only);
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();

  // Finalizes every cached statement and closes the connection.
  base::Error Close();

  // Runs one statement without parameters or cache.
  base::Error Exec(const char* sql);
  // A single text value of a one-row statement, such as a pragma's reply.
  base::Result<std::string> QueryText(const char* sql);
  // The cached statement for sql, prepared on first use. sql must outlive the Conn.
  base::Result<Query> Prepare(const char* sql);

  sqlite3* raw() const { return db_; }

 private:
  explicit Conn(sqlite3* db) : db_(db) {}

  sqlite3* db_;
  std::unordered_map<const char*, sqlite3_stmt*> cache_;
};

}  // namespace velbrook::index
