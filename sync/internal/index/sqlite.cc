#include "sync/internal/index/sqlite.h"

#include <utility>

#include "sync/internal/index/db.h"

namespace velbrook::index {

base::Error SqliteError(sqlite3* db, int rc) {
  std::string msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  if ((rc & 0xff) == SQLITE_BUSY) {
    return base::WrapMessage(kBusy, std::move(msg));
  }
  return base::Error::New(std::move(msg));
}

Query::Query(Query&& o) noexcept
    : db_(o.db_),
      stmt_(std::exchange(o.stmt_, nullptr)),
      next_(o.next_),
      bind_err_(std::move(o.bind_err_)) {}

Query::~Query() {
  if (stmt_ != nullptr) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
}

Query& Query::Text(std::string_view v) {
  int rc = sqlite3_bind_text64(stmt_, next_++, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK && !bind_err_) bind_err_ = SqliteError(db_, rc);
  return *this;
}

Query& Query::Blob(std::string_view v) {
  int rc = v.empty() ? sqlite3_bind_zeroblob(stmt_, next_++, 0)
                     : sqlite3_bind_blob64(stmt_, next_++, v.data(), v.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK && !bind_err_) bind_err_ = SqliteError(db_, rc);
  return *this;
}

Query& Query::Int(int64_t v) {
  int rc = sqlite3_bind_int64(stmt_, next_++, v);
  if (rc != SQLITE_OK && !bind_err_) bind_err_ = SqliteError(db_, rc);
  return *this;
}

base::Result<bool> Query::Step() {
  if (bind_err_) return bind_err_;
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return SqliteError(db_, rc);
}

base::Error Query::Run() {
  for (;;) {
    VB_ASSIGN_OR_RETURN(bool row, Step());
    if (!row) return base::Error();
  }
}

bool Row::Check(bool ok, const char* want) {
  if (err_) return false;
  if (!ok) {
    err_ = base::Errorf("decode row: column {}: stored value is not {}",
                        sqlite3_column_name(stmt_, col_), want);
  }
  return ok;
}

int64_t Row::Int() {
  int col = col_;
  bool ok = Check(sqlite3_column_type(stmt_, col) == SQLITE_INTEGER, "an integer");
  ++col_;
  return ok ? sqlite3_column_int64(stmt_, col) : 0;
}

std::string Row::Text() {
  int col = col_;
  int type = sqlite3_column_type(stmt_, col);
  bool ok = Check(type == SQLITE_TEXT || type == SQLITE_BLOB, "text");
  ++col_;
  if (!ok) return {};
  const auto* p = sqlite3_column_text(stmt_, col);
  return std::string(reinterpret_cast<const char*>(p), sqlite3_column_bytes(stmt_, col));
}

std::string Row::Blob() {
  int col = col_;
  int type = sqlite3_column_type(stmt_, col);
  bool ok = Check(type == SQLITE_BLOB || type == SQLITE_NULL || type == SQLITE_TEXT, "a blob");
  ++col_;
  if (!ok || type == SQLITE_NULL) return {};
  const void* p = sqlite3_column_blob(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  return n > 0 ? std::string(static_cast<const char*>(p), n) : std::string();
}

base::Result<std::unique_ptr<Conn>> Conn::Open(const std::string& path, bool read_only) {
  // SQLite's count of the memory it holds takes a lock of the whole process at each of
  // its allocations; nothing here reads that count. Set before the library starts, so
  // once, before the first connection.
  static const bool configured = [] {
    (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
  }();
  (void)configured;
  int flags = SQLITE_OPEN_NOMUTEX |
              (read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    base::Error err = SqliteError(db, rc);
    sqlite3_close_v2(db);
    return err;
  }
  sqlite3_extended_result_codes(db, 1);
  return std::unique_ptr<Conn>(new Conn(db));
}

Conn::~Conn() { (void)Close(); }

base::Error Conn::Close() {
  if (db_ == nullptr) return base::Error();
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  cache_.clear();
  int rc = sqlite3_close(db_);
  base::Error err;
  if (rc != SQLITE_OK) {
    err = SqliteError(db_, rc);
    sqlite3_close_v2(db_);
  }
  db_ = nullptr;
  return err;
}

base::Error Conn::Exec(const char* sql) {
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  return rc == SQLITE_OK ? base::Error() : SqliteError(db_, rc);
}

base::Result<std::string> Conn::QueryText(const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr);
  if (rc != SQLITE_OK) return SqliteError(db_, rc);
  rc = sqlite3_step(stmt);
  base::Result<std::string> out = std::string();
  if (rc == SQLITE_ROW) {
    const auto* p = sqlite3_column_text(stmt, 0);
    out = std::string(p ? reinterpret_cast<const char*>(p) : "");
  } else if (rc != SQLITE_DONE) {
    out = SqliteError(db_, rc);
  }
  sqlite3_finalize(stmt);
  return out;
}

base::Result<Query> Conn::Prepare(const char* sql) {
  auto it = cache_.find(sql);
  if (it == cache_.end()) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    if (rc != SQLITE_OK) return SqliteError(db_, rc);
    it = cache_.emplace(sql, stmt).first;
  }
  return Query(db_, it->second);
}

}  // namespace velbrook::index
