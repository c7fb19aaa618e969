// Helpers shared by the index tests: a temporary folder, a plain second SQLite
// connection to poke at the file, and access to DB's own connections.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>

#include "sync/internal/index/db.h"
#include "sync/internal/index/sqlite.h"

namespace velbrook::index {

class DBTestPeer {
 public:
  static sqlite3* ReadWrite(DB& db) { return db.db_->raw(); }
  static sqlite3* ReadOnly(DB& db, int i) { return db.ro_[i]->raw(); }
};

namespace testing_util {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "index_test.XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// One statement's first column as text, or "error: <message>".
inline std::string QueryText(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    return std::string("error: ") + sqlite3_errmsg(db);
  }
  std::string out;
  int rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW) {
    const auto* p = sqlite3_column_text(stmt, 0);
    out = p ? reinterpret_cast<const char*>(p) : "NULL";
  } else if (rc != SQLITE_DONE) {
    out = std::string("error: ") + sqlite3_errmsg(db);
  }
  sqlite3_finalize(stmt);
  return out;
}

// A separate connection to the same file, as another process would hold.
class RawDB {
 public:
  explicit RawDB(const std::string& path) {
    EXPECT_EQ(
        sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
        SQLITE_OK);
    sqlite3_busy_timeout(db_, 5000);
  }
  RawDB(const RawDB&) = delete;
  RawDB& operator=(const RawDB&) = delete;
  ~RawDB() { sqlite3_close_v2(db_); }

  void Exec(const std::string& sql) {
    char* msg = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg);
    EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (msg ? msg : "");
    sqlite3_free(msg);
  }
  std::string Query(const std::string& sql) { return QueryText(db_, sql); }
  sqlite3* raw() { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

inline std::unique_ptr<DB> OpenOrDie(const std::string& path, Options opts = {}) {
  auto db = DB::Open(path, std::move(opts));
  EXPECT_TRUE(db.ok()) << db.error();
  return db.ok() ? std::move(*db) : nullptr;
}

// A 32-byte hash made of one repeated byte.
inline std::string H(char c) { return std::string(32, c); }

inline Entry FileEntry(std::string root, std::string path, std::string hash = {}) {
  Entry e;
  e.Root = std::move(root);
  e.Path = std::move(path);
  e.Hash = std::move(hash);
  return e;
}

inline Record Rec(std::string root, Op op, std::string path, std::string from = {}) {
  Record r;
  r.Root = std::move(root);
  r.Op = op;
  r.Path = std::move(path);
  r.FromPath = std::move(from);
  r.Origin = "local";
  return r;
}

// Reads one line from fd, waiting at most timeout; empty at end of file or timeout.
inline std::string ReadLine(int fd, std::chrono::milliseconds timeout) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return line;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char c;
    if (read(fd, &c, 1) != 1) return line;
    if (c == '\n') return line;
    line.push_back(c);
  }
}

}  // namespace testing_util
}  // namespace velbrook::index
