// A second process for the index tests.
//
//   index_test_child append <db> <root>   appends PUT records with entries until killed,
//                                         printing each committed seq on its own line
//   index_test_child group <db> <root>    the same in groups of 50 appends, printing
//                                         the seqs of each group after its commit
//   index_test_child lock <db>            holds a write transaction open until stdin
//                                         closes; prints "locked" once it holds it
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "sync/internal/index/db.h"

namespace {

constexpr int kGroupAppends = 50;

int Append(const char* path, const char* root, bool grouped) {
  auto db = velbrook::index::DB::Open(path);
  if (!db.ok()) {
    std::fprintf(stderr, "open: %s\n", db.error().message().c_str());
    return 1;
  }
  std::string committed;
  for (int i = 0;; ++i) {
    if (grouped && i % kGroupAppends == 0) {
      if (auto err = (*db)->BeginGroup()) {
        std::fprintf(stderr, "begin group: %s\n", err.message().c_str());
        return 1;
      }
    }
    velbrook::index::Record rec{.Root = root, .Path = "f" + std::to_string(i % 100)};
    velbrook::index::Entry e{.Root = root, .Path = rec.Path, .Size = i};
    rec.Hash = e.Hash = std::string(32, static_cast<char>(i));
    if (auto err = (*db)->AppendRecord(&rec, &e)) {
      std::fprintf(stderr, "append: %s\n", err.message().c_str());
      return 1;
    }
    committed += std::to_string(rec.Seq) + "\n";
    if (grouped && i % kGroupAppends != kGroupAppends - 1) continue;
    if (auto err = (*db)->EndGroup()) {
      std::fprintf(stderr, "end group: %s\n", err.message().c_str());
      return 1;
    }
    std::fputs(committed.c_str(), stdout);
    std::fflush(stdout);
    committed.clear();
  }
}

int Lock(const char* path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return 1;
  const char* sql = "BEGIN IMMEDIATE; INSERT INTO meta(key, value) VALUES('locker', '1')";
  char* msg = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    std::fprintf(stderr, "lock: %s\n", msg ? msg : "?");
    return 1;
  }
  std::printf("locked\n");
  std::fflush(stdout);
  char buf[64];
  while (read(STDIN_FILENO, buf, sizeof buf) > 0) {
  }
  sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "append") == 0) return Append(argv[2], argv[3], false);
  if (argc == 4 && std::strcmp(argv[1], "group") == 0) return Append(argv[2], argv[3], true);
  if (argc == 3 && std::strcmp(argv[1], "lock") == 0) return Lock(argv[2]);
  std::fprintf(stderr, "usage: index_test_child append|group <db> <root> | lock <db>\n");
  return 2;
}
