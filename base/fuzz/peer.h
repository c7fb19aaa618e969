// The far end of a connection for fuzz targets: a real unix socket pair whose other side
// sends the input and ends its sending direction. The code under test gets the near end
// as a base::Conn. When the input does not fit in the socket's buffer, or when replies
// are expected, a thread of the far side sends the rest and reads and drops what comes
// back.
//
// Made and destroyed by one fuzz input's run; the destructor ends the far side's thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/net.h"

namespace base::fuzz {

class Peer {
 public:
  explicit Peer(std::string_view input, bool replies = false);
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  ~Peer();

  // The near end; taken once.
  std::unique_ptr<Conn> TakeConn() { return std::move(conn_); }
  // With replies: waits until the far side has seen the near end close.
  void Wait();

 private:
  int far_ = -1;
  std::unique_ptr<Conn> conn_;
  std::thread thread_;
};

}  // namespace base::fuzz
