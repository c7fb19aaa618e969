// The replacement coordinator over scripted operations that record every call, every
// state read and every pause in order.
#include "mesh/companion/replacement.h"

#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace mesh::companion {
namespace {

using State = HelperRegistrationState;
const std::string kExpected = kExpectedHelperVersion;

struct Script {
  std::vector<State> states = {};                        // the last one repeats
  std::vector<base::Error> registers = {};               // missing ones succeed
  base::Error unregister = {};                           // of the one unregister
  std::vector<base::Result<std::string>> versions = {};  // the last one repeats
  bool broken = false;
  bool allowUnverifiedRepair = false;
  int maximumAttempts = kReplacementAttempts;
};

struct Trace {
  std::vector<std::string> calls;
  base::Result<bool> result = false;

  int Count(const std::string& call) const {
    return static_cast<int>(std::count(calls.begin(), calls.end(), call));
  }
  std::string Joined() const {
    std::string out;
    for (const auto& c : calls) out += (out.empty() ? "" : " ") + c;
    return out;
  }
};

const base::Error kPendingError =
    PlatformError(kServiceErrorDomain, kServiceRegistrationPending, "pending removal");

Trace Reconcile(const Script& s) {
  Trace run;
  size_t state_at = 0, register_at = 0, version_at = 0;
  HelperReplacementCoordinator c;
  c.expectedVersion = kExpected;
  c.maximumAttempts = s.maximumAttempts;
  c.state = [&] {
    run.calls.push_back("state");
    State st = s.states[std::min(state_at, s.states.size() - 1)];
    ++state_at;
    return st;
  };
  c.registerHelper = [&] {
    run.calls.push_back("register");
    return register_at < s.registers.size() ? s.registers[register_at++] : base::Error();
  };
  c.unregister = [&] {
    run.calls.push_back("unregister");
    return s.unregister;
  };
  c.isRegistrationPending = [](const base::Error& e) {
    return IsPlatformError(e, kServiceErrorDomain, kServiceRegistrationPending);
  };
  c.runningVersion = [&] {
    run.calls.push_back("version");
    auto v = s.versions[std::min(version_at, s.versions.size() - 1)];
    ++version_at;
    return v;
  };
  c.registrationBroken = [&] {
    run.calls.push_back("broken");
    return s.broken;
  };
  c.allowUnverifiedRepair = s.allowUnverifiedRepair;
  c.waitBetweenAttempts = [&] { run.calls.push_back("pause"); };
  run.result = c.Reconcile();
  return run;
}

TEST(HelperReplacementTest, Sequences) {
  const base::Error unreachable = base::Error::New("Helper unavailable: no such service");
  const base::Error denied = base::Error::New("registration denied");
  struct Case {
    std::string name;
    Script script;
    std::string calls;               // the whole sequence
    std::optional<bool> value = {};  // or the error below
    base::Error identity = {};       // the error's fixed error, when not the value
    std::string message = {};
  };
  const std::string old = "corvane-helper 0.20 (tailscaled 1.100.0)";
  std::vector<Case> cases = {
      {"expected version: nothing changes",
       {.states = {State::kEnabled}, .versions = {kExpected}},
       "state broken version",
       false},
      {"another version is replaced",
       {.states = {State::kEnabled, State::kNotRegistered, State::kNotRegistered, State::kEnabled},
        .versions = {old, old, kExpected}},
       "state broken version unregister state register state pause state version pause version",
       true},
      {"failed version query, no repair",
       {.states = {State::kEnabled}, .versions = {unreachable}},
       "state broken version",
       std::nullopt,
       kRunningVersionUnavailable,
       "Refusing to replace the Velbrook VPN helper because its running version could not be "
       "verified: Helper unavailable: no such service"},
      {"failed version query, repair allowed",
       {.states = {State::kEnabled, State::kNotRegistered, State::kEnabled},
        .versions = {unreachable, unreachable, kExpected},
        .allowUnverifiedRepair = true},
       "state broken version unregister state register state version pause version",
       true},
      {"broken registration: no version query before the replacement",
       {.states = {State::kEnabled, State::kNotFound, State::kEnabled},
        .versions = {kExpected},
        .broken = true},
       "state broken unregister state register state version",
       true},
      {"not registered: registered and polled, nothing unregistered",
       {.states = {State::kNotRegistered, State::kNotFound, State::kEnabled},
        .versions = {unreachable, kExpected}},
       "state register state pause state version pause version",
       true},
      {"not found, registration fails: its error unchanged",
       {.states = {State::kNotFound}, .registers = {denied}},
       "state register",
       std::nullopt,
       denied,
       "registration denied"},
      {"not registered, then awaiting approval",
       {.states = {State::kNotRegistered, State::kRequiresApproval}},
       "state register state",
       std::nullopt,
       kApprovalRequired,
       "Approve Velbrook Corvane in Login Items & Extensions, then retry."},
      {"awaiting approval at the start",
       {.states = {State::kRequiresApproval}},
       "state",
       std::nullopt,
       kApprovalRequired},
      {"pending registration while not registered: no restore",
       {.states = {State::kEnabled, State::kNotRegistered},
        .registers = {kPendingError},
        .versions = {old}},
       "state broken version unregister state register state state",
       std::nullopt,
       kRegistrationPending,
       "Helper removal completed; retry registration in a fresh request."},
      {"pending error while the status reads enabled is the registration's failure",
       {.states = {State::kEnabled, State::kNotRegistered, State::kEnabled},
        .registers = {kPendingError},
        .versions = {old}},
       "state broken version unregister state register state state state",
       std::nullopt,
       kReplacementFailed,
       "Replacing the Velbrook VPN helper failed: pending removal."},
      {"awaiting approval before the new registration",
       {.states = {State::kEnabled, State::kRequiresApproval}, .versions = {old}},
       "state broken version unregister state state state",
       std::nullopt,
       kReplacementFailed,
       "Replacing the Velbrook VPN helper failed: Approve Velbrook Corvane in Login Items & "
       "Extensions, then retry.. Registration recovery also failed: Approve Velbrook Corvane in "
       "Login Items & Extensions, then retry."},
      {"failing step and failing restore",
       {.states = {State::kEnabled, State::kNotFound},
        .registers = {denied},
        .unregister = base::Error::New("unregister: job busy"),
        .versions = {old}},
       "state broken version unregister state state register",
       std::nullopt,
       kReplacementFailed,
       "Replacing the Velbrook VPN helper failed: unregister: job busy. Registration recovery "
       "also failed: registration denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Trace run = Reconcile(c.script);
    EXPECT_EQ(run.Joined(), c.calls);
    if (c.value) {
      ASSERT_TRUE(run.result.ok()) << run.result.error();
      EXPECT_EQ(*run.result, *c.value);
      continue;
    }
    ASSERT_FALSE(run.result.ok());
    EXPECT_TRUE(base::Is(run.result.error(), c.identity)) << run.result.error();
    if (!c.message.empty()) {
      EXPECT_EQ(run.result.error().message(), c.message);
    }
  }
}

TEST(HelperReplacementTest, TheVersionWaitGivesUpAfterItsAttempts) {
  // 25 wrong answers: 25 queries with 24 pauses, then the restore finds the helper enabled.
  Script s{.states = {State::kEnabled, State::kNotRegistered, State::kEnabled},
           .versions = {std::string("corvane-helper 0.19")}};
  Trace run = Reconcile(s);
  EXPECT_EQ(run.Count("version"), 1 + 25);
  EXPECT_EQ(run.Count("pause"), 24);
  EXPECT_EQ(run.Count("register"), 1);
  EXPECT_EQ(run.calls.back(), "state");  // the restore's one read
  ASSERT_FALSE(run.result.ok());
  EXPECT_TRUE(base::Is(run.result.error(), kReplacementFailed));
  EXPECT_EQ(run.result.error().message(),
            "Replacing the Velbrook VPN helper failed: The replacement helper did not report "
            "expected version " +
                kExpected + " in time..");

  // The enabled wait gives up the same way, and the restore's own wait does too.
  s = {.states = {State::kEnabled, State::kNotRegistered}, .versions = {std::string("x")}};
  run = Reconcile(s);
  EXPECT_EQ(run.Count("pause"), 24 + 24);
  EXPECT_EQ(run.result.error().message(),
            "Replacing the Velbrook VPN helper failed: The replacement Velbrook VPN helper did not "
            "become enabled in time.. Registration recovery also failed: The replacement "
            "Velbrook VPN helper did not become enabled in time.");

  // One attempt never pauses.
  s.maximumAttempts = 1;
  run = Reconcile(s);
  EXPECT_EQ(run.Count("pause"), 0);
  EXPECT_TRUE(base::Is(run.result.error(), kReplacementFailed));
  s = {.states = {State::kEnabled, State::kNotRegistered, State::kEnabled},
       .versions = {std::string("x")},
       .maximumAttempts = 1};
  run = Reconcile(s);
  EXPECT_EQ(run.Joined(), "state broken version unregister state register state version state");

  // No attempts: the version wait fails at once.
  s = {.states = {State::kNotRegistered}, .versions = {kExpected}, .maximumAttempts = 0};
  run = Reconcile(s);
  EXPECT_EQ(run.Joined(), "state register");
  EXPECT_TRUE(base::Is(run.result.error(), kRegistrationTimedOut));
}

}  // namespace
}  // namespace mesh::companion
