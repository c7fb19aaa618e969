#include "sync/internal/versions/versions.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"

namespace velbrook::versions {
namespace {

namespace fs = std::filesystem;

class VersionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "versions_test.XXXXXX").string();
    tmp_ = mkdtemp(tmpl.data());
    dir_ = (tmp_ / "state" / "versions").string();
  }
  void TearDown() override { fs::remove_all(tmp_); }

  fs::path BlobPath(const std::string& h) const {
    std::string hex = base::HexEncode(h);
    return fs::path(dir_) / hex.substr(0, 2) / hex;
  }

  // What a fresh walk of the store folder counts.
  int64_t DiskUsage() const {
    int64_t total = 0;
    for (auto& e : fs::recursive_directory_iterator(dir_)) {
      if (!e.is_directory()) total += static_cast<int64_t>(e.file_size());
    }
    return total;
  }

  static std::string Slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void Spit(const fs::path& p, std::string_view data) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary)
        .write(data.data(), static_cast<std::streamsize>(data.size()));
  }
  static mode_t Mode(const fs::path& p) {
    struct stat st;
    EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

  fs::path tmp_;
  std::string dir_;
};

TEST_F(VersionsTest, PutLayoutAndModes) {
  mode_t old = umask(0077);
  Store store(dir_);
  auto h = store.Put("hello versions");
  umask(old);
  ASSERT_TRUE(h.ok()) << h.error().message();
  EXPECT_EQ(*h, hash::Sum("hello versions"));

  fs::path blob = BlobPath(*h);
  EXPECT_EQ(blob.parent_path().filename(), base::HexEncode(*h).substr(0, 2));
  EXPECT_EQ(Slurp(blob), "hello versions");
  EXPECT_EQ(Mode(blob), 0600u);
  EXPECT_EQ(Mode(blob.parent_path()), 0700u);
  EXPECT_FALSE(fs::exists(blob.string() + ".tmp"));
  EXPECT_TRUE(store.Has(*h));
  EXPECT_EQ(store.Usage(), 14);

  auto got = store.Get(*h);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, "hello versions");
  auto f = store.Open(*h);
  ASSERT_TRUE(f.ok()) << f.error().message();
  char buf[5] = {};
  EXPECT_EQ(read(f->fd(), buf, 5), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
}

TEST_F(VersionsTest, SecondPutWritesNothing) {
  Store store(dir_);
  auto h = store.Put("same content");
  ASSERT_TRUE(h.ok());
  fs::path blob = BlobPath(*h);
  // Age the blob so that any rewrite would show.
  struct timeval old[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(utimes(blob.c_str(), old), 0);
  struct stat before;
  ASSERT_EQ(stat(blob.c_str(), &before), 0);
  int64_t usage = store.Usage();

  auto again = store.Put("same content");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *h);
  struct stat after;
  ASSERT_EQ(stat(blob.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtime, 1000);
  EXPECT_EQ(store.Usage(), usage);

  // The same through PutFile.
  fs::path src = tmp_ / "src";
  Spit(src, "same content");
  auto sum = store.PutFile(src.string());
  ASSERT_TRUE(sum.ok()) << sum.error().message();
  EXPECT_EQ(sum->hash, *h);
  EXPECT_EQ(sum->size, 12);
  ASSERT_EQ(stat(blob.c_str(), &after), 0);
  EXPECT_EQ(after.st_mtime, 1000);
  EXPECT_EQ(store.Usage(), usage);
}

// Merge bases are stored without a flush: one that a power cut left short is told by
// its hash, and a flushed store of the same content writes it whole again.
TEST_F(VersionsTest, ShortBaseIsFoundAndWrittenAgain) {
  const std::string content = "a merge base of some length";
  const std::string h = hash::Sum(content);
  fs::path src = tmp_ / "src";
  Spit(src, content);
  struct Case {
    const char* name;
    bool flushed;
    std::function<base::Result<std::string>(Store&)> put;
  };
  const Case cases[] = {
      {"PutBase", false, [&](Store& s) { return s.PutBase(content); }},
      {"PutBase of a known hash", false,
       [&](Store& s) -> base::Result<std::string> {
         VB_RETURN_IF_ERROR(s.PutBase(content, h));
         return h;
       }},
      {"PutFileBase", false,
       [&](Store& s) -> base::Result<std::string> {
         VB_ASSIGN_OR_RETURN(hash::FileSum sum, s.PutFileBase(src.string()));
         return sum.hash;
       }},
      {"Put", true, [&](Store& s) { return s.Put(content); }},
      {"PutFile", true,
       [&](Store& s) -> base::Result<std::string> {
         VB_ASSIGN_OR_RETURN(hash::FileSum sum, s.PutFile(src.string()));
         return sum.hash;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Store(dir_).PutBase(content).ok());
    Spit(BlobPath(h), content.substr(0, 5));  // what a power cut may leave
    Store store(dir_);                        // the next start
    auto put = c.put(store);
    ASSERT_TRUE(put.ok()) << put.error().message();
    EXPECT_EQ(*put, h);
    if (c.flushed) {
      // The flushed store replaced the short blob by itself.
      EXPECT_EQ(Slurp(BlobPath(h)), content);
    } else {
      // A base store trusts the name; Get finds the damage and removes the blob.
      auto damaged = store.Get(h);
      ASSERT_FALSE(damaged.ok());
      EXPECT_TRUE(base::Is(damaged.error(), kDamaged)) << damaged.error().message();
      EXPECT_FALSE(store.Has(h));
      EXPECT_EQ(store.Usage(), DiskUsage());
      ASSERT_TRUE(c.put(store).ok());
    }
    auto whole = store.Get(h);
    ASSERT_TRUE(whole.ok()) << whole.error().message();
    EXPECT_EQ(*whole, content);
    EXPECT_EQ(store.Usage(), DiskUsage());
    ASSERT_FALSE(store.Delete(h));
  }
}

TEST_F(VersionsTest, PrefilledStoreCountsNewBlobOnce) {
  {
    Store first(dir_);
    ASSERT_TRUE(first.Put(std::string(1000, 'a')).ok());
    ASSERT_TRUE(first.Put(std::string(3000, 'b')).ok());
  }
  Spit(fs::path(dir_) / "bundles" / "repo.bundle", std::string(500, 'c'));
  // A temporary file left by a crash, for content stored again below.
  std::string content(777, 'd');
  Spit(BlobPath(hash::Sum(content)).string() + ".tmp", "partial");
  // And one for content never stored again.
  Spit(BlobPath(hash::Sum("other")).string() + ".tmp", "xy");

  const int64_t walked = DiskUsage();
  Store store(dir_);
  auto h = store.Put(content);
  ASSERT_TRUE(h.ok()) << h.error().message();
  EXPECT_EQ(Slurp(BlobPath(*h)), content);
  EXPECT_EQ(store.Usage(), DiskUsage());
  EXPECT_EQ(store.Usage(), walked - 7 + 777);
}

TEST_F(VersionsTest, Delete) {
  Store store(dir_);
  auto h = store.Put(std::string(4096, 'z'));
  ASSERT_TRUE(h.ok());
  auto kept = store.Put("kept");
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(store.Usage(), 4100);

  EXPECT_FALSE(store.Delete(hash::Sum("never stored")));
  EXPECT_EQ(store.Usage(), 4100);

  EXPECT_FALSE(store.Delete(*h));
  EXPECT_FALSE(store.Has(*h));
  EXPECT_EQ(store.Usage(), 4);
  EXPECT_FALSE(store.Delete(*h));
  EXPECT_EQ(store.Usage(), 4);
  EXPECT_EQ(store.Usage(), DiskUsage());
}

TEST_F(VersionsTest, MissingBlobIsNotFound) {
  Store store(dir_);
  std::string h = hash::Sum("absent");
  EXPECT_FALSE(store.Has(h));
  auto got = store.Get(h);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(base::Is(got.error(), kNotFound)) << got.error().message();
  auto f = store.Open(h);
  ASSERT_FALSE(f.ok());
  EXPECT_TRUE(base::Is(f.error(), kNotFound)) << f.error().message();
}

TEST_F(VersionsTest, HashOfWrongLengthIsRefused) {
  Store store(dir_);
  ASSERT_TRUE(store.Put("x").ok());
  std::string good = hash::Sum("x");
  for (const std::string& bad :
       {std::string(), good.substr(0, 31), good + "!", std::string("../../../etc/passwd")}) {
    SCOPED_TRACE(bad.size());
    EXPECT_FALSE(store.Has(bad));
    auto got = store.Get(bad);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(base::Is(got.error(), kBadHash));
    auto f = store.Open(bad);
    ASSERT_FALSE(f.ok());
    EXPECT_TRUE(base::Is(f.error(), kBadHash));
    EXPECT_TRUE(base::Is(store.Delete(bad), kBadHash));
    // A name given with the content is a path too: nothing is written under it.
    EXPECT_TRUE(base::Is(store.PutBase("x", bad), kBadHash));
  }
  EXPECT_TRUE(store.Has(good));
}

TEST_F(VersionsTest, ConcurrentPutsOfSameContent) {
  std::string content(2 << 20, '\0');
  for (size_t i = 0; i < content.size(); i++) content[i] = static_cast<char>(i * 131 + (i >> 9));
  Store store(dir_);
  std::vector<std::thread> threads;
  std::vector<base::Result<std::string>> results(8, base::Error::New("not run"));
  for (int i = 0; i < 8; i++) {
    threads.emplace_back([&, i] { results[i] = store.Put(content); });
  }
  for (auto& t : threads) t.join();
  for (auto& r : results) {
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, hash::Sum(content));
  }
  fs::path blob = BlobPath(hash::Sum(content));
  EXPECT_EQ(Slurp(blob), content);
  EXPECT_FALSE(fs::exists(blob.string() + ".tmp"));
  EXPECT_EQ(store.Usage(), static_cast<int64_t>(content.size()));
  EXPECT_EQ(store.Usage(), DiskUsage());
}

TEST_F(VersionsTest, PutFile) {
  Store store(dir_);
  std::string content(300000, '\0');
  for (size_t i = 0; i < content.size(); i++) content[i] = static_cast<char>(i % 251);
  fs::path src = tmp_ / "src.bin";
  Spit(src, content);

  auto sum = store.PutFile(src.string());
  ASSERT_TRUE(sum.ok()) << sum.error().message();
  EXPECT_EQ(sum->hash, hash::Sum(content));
  EXPECT_EQ(sum->size, 300000);
  EXPECT_EQ(Slurp(BlobPath(sum->hash)), content);
  EXPECT_EQ(Mode(BlobPath(sum->hash)), 0600u);
  EXPECT_EQ(store.Usage(), 300000);

  EXPECT_FALSE(store.PutFile((tmp_ / "missing").string()).ok());
  fs::path fifo = tmp_ / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  auto r = store.PutFile(fifo.string());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), hash::kNotRegular));
  EXPECT_EQ(store.Usage(), 300000);
}

// A failed write leaves neither a blob nor its temporary file, and no usage change.
TEST_F(VersionsTest, FailedWriteLeavesNothing) {
  Store store(dir_);
  ASSERT_TRUE(store.Put("small").ok());
  const std::string big(64 * 1024, 'q');
  fs::path src = tmp_ / "big";
  Spit(src, big);
  pid_t pid = fork();
  if (pid == 0) {
    // Writes past 4 KiB fail with EFBIG in this child only.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = {4096, 4096};
    setrlimit(RLIMIT_FSIZE, &lim);
    bool failed = !store.Put(big).ok() && !store.PutFile(src.string()).ok();
    _exit(failed && store.Usage() == 5 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "stores did not fail cleanly";
  fs::path blob = BlobPath(hash::Sum(big));
  EXPECT_FALSE(fs::exists(blob));
  EXPECT_FALSE(fs::exists(blob.string() + ".tmp"));
  EXPECT_EQ(DiskUsage(), 5);
}

// A source rewritten while it is stored is refused; no blob is ever misnamed.
TEST_F(VersionsTest, PutFileOfChangingSource) {
  fs::path src = tmp_ / "busy";
  Spit(src, std::string(1 << 20, 'a'));
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    std::fstream f(src, std::ios::in | std::ios::out | std::ios::binary);
    for (uint32_t i = 0; !stop.load(); i++) {
      f.seekp((i * 4099) % (1 << 20));
      f.write(reinterpret_cast<const char*>(&i), sizeof i);
      f.flush();
    }
  });
  Store store(dir_);
  int refused = 0;
  for (int i = 0; i < 500 && refused == 0; i++) {
    auto r = store.PutFile(src.string());
    if (!r.ok()) {
      EXPECT_TRUE(base::Is(r.error(), kSourceChanged)) << r.error().message();
      refused++;
    }
  }
  stop = true;
  writer.join();
  EXPECT_GT(refused, 0);

  for (auto& e : fs::recursive_directory_iterator(dir_)) {
    if (e.is_directory()) continue;
    std::string name = e.path().filename().string();
    EXPECT_EQ(name.size(), 64u) << "leftover " << name;
    EXPECT_EQ(base::HexEncode(hash::Sum(Slurp(e.path()))), name);
  }
  EXPECT_EQ(store.Usage(), DiskUsage());
}

}  // namespace
}  // namespace velbrook::versions
