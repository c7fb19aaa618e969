// Sockets inside the nodes of the mesh test fabric, and a fixture owning a fabric per test.
// Called from the test's thread; each In call runs on a thread of the fabric's and waits.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/net.h"
#include "tunneld/meshnode/control.h"
#include "tunneld/meshnode/tests/fabric.h"

namespace velbrook::tunneld::testing {

using meshnode::testing::Fabric;

// A TCP listener on address in node n's namespace; null when it cannot listen.
inline std::unique_ptr<base::Listener> ListenIn(const Fabric& f, int n,
                                                const std::string& address) {
  std::unique_ptr<base::Listener> out;
  f.In(n, [&] {
    auto l = base::ListenTCP(address);
    if (l.ok()) out = std::move(*l);
  });
  return out;
}

// A TCP connection from node n's namespace whose reads and writes end after deadline; null
// when it cannot connect.
inline std::shared_ptr<base::Conn> DialIn(const Fabric& f, int n, const std::string& address,
                                          std::chrono::seconds deadline) {
  std::shared_ptr<base::Conn> out;
  f.In(n, [&] {
    auto c = base::DialTCP(base::Context::Background(), address, std::chrono::seconds(10));
    if (c.ok()) out = std::move(*c);
  });
  if (out) out->SetDeadline(base::Clock::now() + deadline);
  return out;
}

// A fabric of three dual-stack nodes per test, whose coordinator takes key and whose map
// lists the static nodes. A derived SetUp calls this one first and returns when it failed
// or skipped: ASSERT_NO_FATAL_FAILURE(MeshTest::SetUp()); if (IsSkipped()) return;
class MeshTest : public ::testing::Test {
 protected:
  MeshTest(std::string key, std::vector<meshnode::control::Node> statics)
      : key_(std::move(key)), statics_(std::move(statics)) {}

  void SetUp() override {
    VB_REQUIRE_FABRIC();
    auto f = Fabric::Create({{}, {}, {}});
    ASSERT_TRUE(f.ok()) << f.error().message();
    fabric_ = std::move(*f);
    fabric_->coordinator().AddAuthKey(key_);
    for (const auto& node : statics_) fabric_->coordinator().AddStaticNode(node);
  }

  std::unique_ptr<Fabric> fabric_;

 private:
  std::string key_;
  std::vector<meshnode::control::Node> statics_;
};

}  // namespace velbrook::tunneld::testing
