// coturn's command-line tools as test peers of our TURN code: a check that they are
// installed, a run of one to its end, and turnutils_peer as a UDP echo for the test's life.
// Used from the test's thread.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"

namespace velbrook::turn::testing {

inline bool HaveCoturn() {
  for (const char* tool :
       {"turnserver", "turnutils_uclient", "turnutils_peer", "turnutils_stunclient"}) {
    if (std::system(fmt::format("command -v {} >/dev/null 2>&1", tool).c_str()) != 0) return false;
  }
  return true;
}

#define VB_REQUIRE_COTURN()                                                  \
  do {                                                                       \
    if (!::velbrook::turn::testing::HaveCoturn()) {                          \
      if (std::getenv("CI") != nullptr) FAIL() << "coturn is not installed"; \
      GTEST_SKIP() << "coturn is not installed (scripts/setup.sh)";          \
    }                                                                        \
  } while (0)

// What a turnutils_uclient run prints when every message came back.
inline constexpr std::string_view kNoLoss = "Total lost packets 0";

// Runs command (program first) to its end, at most limit.
inline base::Output RunTool(std::vector<std::string> command,
                            base::Duration limit = std::chrono::seconds(60)) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
  base::Command cmd;
  cmd.program = command.front();
  cmd.args.assign(command.begin() + 1, command.end());
  auto out = base::Run(ctx, cmd);
  cancel();
  EXPECT_TRUE(out.ok()) << out.error().message();
  return out.ok() ? *out : base::Output{};
}

// The two ways turnutils_uclient carries its data: channels and send indications.
struct UClientMode {
  const char* name;
  std::vector<std::string> flags;
};
inline const UClientMode kUClientModes[] = {{"channels", {"-c"}},
                                            {"send indications", {"-c", "-s"}}};

// turnutils_uclient sending 20 messages through the TURN server at server:port to the echo
// at peer:peer_port and back; flags come first.
inline std::vector<std::string> UClient(const std::vector<std::string>& flags,
                                        const std::string& server, uint16_t port,
                                        const std::string& peer, uint16_t peer_port,
                                        std::string_view user, std::string_view password) {
  std::vector<std::string> args = {"turnutils_uclient"};
  args.insert(args.end(), flags.begin(), flags.end());
  args.insert(args.end(),
              {"-e", peer, "-r", std::to_string(peer_port), "-p", std::to_string(port), "-u",
               std::string(user), "-w", std::string(password), "-n", "20", "-z", "5", server});
  return args;
}

// turnutils_peer echoing UDP on address:port until the object ends; prefix is put before
// it (for example "ip netns exec <ns>").
struct Peer {
  std::unique_ptr<base::Process> proc;
  Peer(const std::string& address, uint16_t port, std::vector<std::string> prefix = {}) {
    prefix.insert(prefix.end(), {"turnutils_peer", "-L", address, "-p", std::to_string(port)});
    base::Command cmd;
    cmd.program = prefix.front();
    cmd.args.assign(prefix.begin() + 1, prefix.end());
    cmd.out = base::Stdio::kNull;
    cmd.err = base::Stdio::kNull;
    auto p = base::Process::Start(cmd);
    EXPECT_TRUE(p.ok());
    if (p.ok()) proc = std::move(*p);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  ~Peer() {
    if (!proc) return;
    (void)proc->Signal(SIGTERM);
    (void)proc->Wait(base::Context::Background());
  }
};

}  // namespace velbrook::turn::testing
