// Real loopback sockets for the transport tests.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <memory>
#include <utility>

#include "base/net.h"

namespace velbrook::transport {

// A connected TCP pair on 127.0.0.1.
inline std::pair<std::unique_ptr<base::Conn>, std::unique_ptr<base::Conn>> TcpPair() {
  using namespace std::chrono_literals;
  auto l = base::ListenTCP("127.0.0.1:0");
  EXPECT_TRUE(l.ok());
  auto a = base::DialTCP(base::Context::Background(), (*l)->address(), 5s);
  EXPECT_TRUE(a.ok());
  auto b = (*l)->Accept();
  EXPECT_TRUE(b.ok());
  return {std::move(*a), std::move(*b)};
}

// A unix SOCK_SEQPACKET pair: each send arrives as one record, so a reader can count
// the writes of the other end.
inline std::pair<std::unique_ptr<base::Conn>, std::unique_ptr<base::Conn>> RecordPair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
  return {std::make_unique<base::Conn>(fds[0], false), std::make_unique<base::Conn>(fds[1], false)};
}

}  // namespace velbrook::transport
