// A second process that uses a SQLite database the way an application would, driven
// line by line on standard input; each command is answered with one line, "ok" (with
// a value for count) or "err <message>". End of input closes the database and exits.
//
//   exec <sql>                 runs the statements
//   rows <txns> <per> <ms>     txns transactions, each adding per rows to t(v), ms apart
//   count                      "ok <rows in t>"
//   open / close               opens or closes the connection
//   pid                        "ok <process id>"
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

namespace {

sqlite3* db = nullptr;
const char* path = nullptr;

std::string openDB() {
  if (db) return "ok";
  if (sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    std::string e = std::string("err ") + sqlite3_errmsg(db);
    sqlite3_close(db);
    db = nullptr;
    return e;
  }
  sqlite3_busy_timeout(db, 10000);
  return "ok";
}

std::string exec(const std::string& sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
    std::string e = std::string("err ") + (msg ? msg : "?");
    sqlite3_free(msg);
    return e;
  }
  return "ok";
}

std::string rows(int txns, int per, int ms) {
  for (int i = 0; i < txns; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    std::string sql = "BEGIN IMMEDIATE;";
    for (int j = 0; j < per; ++j) sql += "INSERT INTO t(v) VALUES(randomblob(64));";
    sql += "COMMIT;";
    if (std::string r = exec(sql); r != "ok") return r;
  }
  return "ok";
}

std::string count() {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT count(*) FROM t", -1, &st, nullptr) != SQLITE_OK) {
    return std::string("err ") + sqlite3_errmsg(db);
  }
  std::string out = "err no row";
  if (sqlite3_step(st) == SQLITE_ROW) out = "ok " + std::to_string(sqlite3_column_int64(st, 0));
  sqlite3_finalize(st);
  return out;
}

std::string run(const std::string& line) {
  size_t sp = line.find(' ');
  std::string cmd = line.substr(0, sp);
  std::string rest = sp == std::string::npos ? "" : line.substr(sp + 1);
  if (cmd == "open") return openDB();
  if (cmd == "close") {
    sqlite3_close(db);
    db = nullptr;
    return "ok";
  }
  if (cmd == "pid") return "ok " + std::to_string(::getpid());
  if (!db) return "err not open";
  if (cmd == "exec") return exec(rest);
  if (cmd == "count") return count();
  if (cmd == "rows") {
    int txns = 0, per = 0, ms = 0;
    if (std::sscanf(rest.c_str(), "%d %d %d", &txns, &per, &ms) != 3) return "err usage";
    return rows(txns, per, ms);
  }
  return "err unknown command";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: sqlite_child <database>\n";
    return 2;
  }
  path = argv[1];
  std::string line;
  while (std::getline(std::cin, line)) {
    std::string out = run(line);
    std::cout << out << std::endl;
  }
  sqlite3_close(db);
  return 0;
}
