// The test fixture over a fresh Cluster: when a case ends every daemon must stop
// cleanly on SIGTERM, and the tails of their logs are printed when anything failed.
// Belongs to the test's thread, like the Cluster.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>

#include "sync/cmd/velbrook-syncd/tests/cluster.h"

namespace velbrook::syncd::e2e {

class ClusterTest : public ::testing::Test {
 protected:
  void TearDown() override { StopAndCheck(); }

  void StopAndCheck() {
    for (const auto& [name, code] : c_->StopAll()) {
      EXPECT_EQ(code, 0) << name << " did not stop cleanly";
    }
    if (HasFailure()) fmt::print(stderr, "{}", c_->LogTails(log_lines_));
  }

  // Starts every node not running and waits for their sessions.
  void Start() {
    base::Error err = c_->StartAll();
    ASSERT_FALSE(err) << err.message();
    ASSERT_TRUE(c_->WaitConnected()) << "sessions did not come up";
  }

  // Adds a hub and `edges` edges (e1, e2, ...), then Start().
  void Up(int edges, NodeOptions hub = {}, NodeOptions edge = {}) {
    c_->AddHub("hub", std::move(hub));
    for (int i = 1; i <= edges; ++i) c_->AddEdge(fmt::format("e{}", i), edge);
    Start();
  }

  Node& hub() { return c_->hub(); }
  Node& edge(int i) { return *c_->nodes()[i]; }

  size_t log_lines_ = 60;  // of each node's log, for a failed case
  std::unique_ptr<Cluster> c_ = std::make_unique<Cluster>();
};

}  // namespace velbrook::syncd::e2e
