// Real velbrook-syncd processes on 127.0.0.1 recovering from a full disk: a hub whose
// root lies on a small tmpfs that is grown later.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <random>

#include "sync/cmd/velbrook-syncd/tests/fixture.h"

namespace velbrook::syncd::e2e {
namespace {

class RecoveryE2E : public ClusterTest {};

// A tmpfs mounted over a node's root before it starts; lazily unmounted at the end.
class Tmpfs {
 public:
  explicit Tmpfs(std::string at) : at_(std::move(at)) {}
  ~Tmpfs() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool Mount(int mib) {
    mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", 0, fmt::format("size={}m", mib).c_str()) == 0;
    return mounted_;
  }
  bool Grow(int mib) {
    return ::mount("tmpfs", at_.c_str(), "tmpfs", MS_REMOUNT,
                   fmt::format("size={}m", mib).c_str()) == 0;
  }

 private:
  std::string at_;
  bool mounted_ = false;
};

int64_t HeldForSpace(Node& n) {
  auto st = n.Status();
  if (!st.ok()) return -1;
  for (const auto& r : (*st)["roots"]) {
    if (r["id"] == kRootID) return r["held_for_space"].get<int64_t>();
  }
  return -1;
}

// Files of 1 MiB (fetched) and 100 KiB (inline) arrive at a hub whose 8 MiB root fills
// up; once it has 64 MiB they all arrive, after a rescan or on the next maintenance
// tick, with no command for the files themselves.
TEST_F(RecoveryE2E, ContentHeldBackForSpaceArrivesWhenSpaceIsBack) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  for (const bool rescan : {true, false}) {
    SCOPED_TRACE(rescan ? "after a rescan" : "on the maintenance tick");
    StopAndCheck();
    c_ = std::make_unique<Cluster>();
    Node& h = c_->AddHub("hub");
    Node& e = c_->AddEdge("e1");
    Tmpfs fsys(h.root());
    if (!fsys.Mount(8)) GTEST_SKIP() << "cannot mount a tmpfs here";
    std::mt19937_64 rng(rescan ? 1 : 2);
    for (int i = 0; i < 8; ++i)
      WriteFile(e.Path(fmt::format("big/b{}.bin", i)), Random(1 << 20, rng));
    for (int i = 0; i < 20; ++i) {
      WriteFile(e.Path(fmt::format("small/s{:02}.bin", i)), Random(100 << 10, rng));
    }
    Tree want = ReadTree(e.root());
    Start();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(WaitFor([&] { return HeldForSpace(h) > 0; })) << "nothing held back";
    ASSERT_TRUE(WaitFor([&] {
      auto ps = e.PeerState("hub");
      auto seq = e.Seq();
      return ps && seq && ps->acked == *seq;
    })) << "the hub never settled the edge's journal";
    EXPECT_NE(ReadTree(h.root()), want);
    EXPECT_NE(h.Log().find("low-water mark: not writing content"), std::string::npos);

    ASSERT_TRUE(fsys.Grow(64));
    if (rescan) {
      Ran r = RunClient(h, VELBROOK_SYNC_BIN, {"rescan", h.root()});
      ASSERT_EQ(r.code, 0) << r.err;
    }
    EXPECT_TRUE(WaitFor([&] { return ReadTree(h.root()) == want; }, rescan ? 60s : 150s))
        << TreeDiff(want, ReadTree(h.root()));
    EXPECT_EQ(HeldForSpace(h), 0);
    StopAndCheck();
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace velbrook::syncd::e2e
