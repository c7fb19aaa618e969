// A UDP socket whose blocking reads wake on Close and on a read deadline. Internal to the
// mesh node layer; one reader at a time, any thread may write or close.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include "base/net.h"
#include "tunneld/meshnode/addr.h"

namespace velbrook::meshnode {

class UdpSocket {
 public:
  // Bound to local, and connected to remote when given.
  static base::Result<std::unique_ptr<UdpSocket>> Open(const SockAddr& local,
                                                       const SockAddr* remote);
  explicit UdpSocket(int fd);
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  ~UdpSocket();

  // One datagram and its source; kClosed once closed, kTimeout past the deadline.
  base::Result<std::pair<size_t, std::string>> RecvFrom(char* buf, size_t n);
  base::Error SendTo(std::string_view data, const SockAddr* to);
  void SetReadDeadline(base::Deadline d);
  void Close();
  const std::string& local_address() const { return local_; }
  const std::string& remote_address() const { return remote_; }

 private:
  base::detail::SocketFd fd_;
  base::detail::Waker wake_;
  std::atomic<int64_t> deadline_ = 0;
  std::string local_, remote_;
};

}  // namespace velbrook::meshnode
