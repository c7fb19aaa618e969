// Test helpers: loopback UDP sockets and a relay on 127.0.0.1 with one user.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <thread>

#include "tunneld/turn/server.h"

namespace velbrook::turn::testing {

using namespace std::chrono_literals;

inline constexpr std::string_view kRealm = "velbrook";
inline constexpr std::string_view kUser = "user1";
inline constexpr std::string_view kPassword = "secret1";

inline Endpoint Loopback() { return *Endpoint::Parse("127.0.0.1:0"); }

inline std::shared_ptr<PacketConn> Udp() {
  auto c = ListenUDP(Loopback());
  EXPECT_TRUE(c.ok()) << c.error().message();
  return std::shared_ptr<PacketConn>(std::move(*c));
}

// A relay on 127.0.0.1 with one user.
struct Relay {
  std::shared_ptr<PacketConn> conn = Udp();
  std::unique_ptr<Server> server;

  explicit Relay(std::function<void(ServerConfig&)> tune = nullptr) {
    ServerConfig cfg;
    cfg.realm = kRealm;
    std::string key = LongTermKey(kUser, kRealm, kPassword);
    cfg.auth = [key](std::string_view user, std::string_view,
                     const Endpoint&) -> std::optional<std::string> {
      if (user != kUser) return std::nullopt;
      return key;
    };
    cfg.listeners.push_back({conn, StaticRelayAddress(Loopback())});
    if (tune) tune(cfg);
    auto s = Server::New(std::move(cfg));
    EXPECT_TRUE(s.ok()) << s.error().message();
    server = std::move(*s);
  }
  ~Relay() {
    server->Close();
    conn->Close();
  }
  std::string address() const { return conn->LocalAddr().ToString(); }

  bool WaitAllocations(size_t n) const {
    for (auto until = base::Clock::now() + 10s; base::Clock::now() < until;) {
      if (server->AllocationCount() == n) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
};

// One datagram within a bounded wait; empty on timeout.
inline std::optional<std::pair<std::string, Endpoint>> Recv(PacketConn& c,
                                                            base::Duration wait = 5s) {
  c.SetReadDeadline(base::Clock::now() + wait);
  char buf[2048];
  auto r = c.ReadFrom(buf, sizeof buf);
  if (!r.ok()) return std::nullopt;
  return std::pair{std::string(buf, r->first), r->second};
}

}  // namespace velbrook::turn::testing
