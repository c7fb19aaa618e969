// A mesh node test double on 127.0.0.1: ListenPacket binds a real loopback UDP socket on a
// free port and remembers which mesh port it stands for; DialUDP to that mesh port
// connects to it. Everything else is unsupported. Safe for concurrent use.
#pragma once

#include <map>
#include <mutex>

#include "tunneld/meshnode/meshnode.h"
#include "tunneld/turn/packet.h"

namespace velbrook::turnrelay::testing {

class LoopbackNode final : public meshnode::MeshNode {
 public:
  // Dials of mesh port `port` go to `target` instead.
  void Route(uint16_t port, turn::Endpoint target) {
    std::lock_guard lock(mu_);
    ports_[port] = target;
  }

  void Configure(meshnode::Config) override {}
  base::Error Start() override { return {}; }
  base::Result<meshnode::LocalClient*> GetLocalClient() override { return Unsupported(); }
  base::Result<meshnode::Status> Up(const base::Context&) override { return Unsupported(); }
  base::Result<std::shared_ptr<meshnode::Listener>> ListenTCP(uint16_t) override {
    return Unsupported();
  }
  base::Result<std::shared_ptr<meshnode::FlowListener>> ListenUDPFlows(uint16_t) override {
    return Unsupported();
  }
  base::Result<std::shared_ptr<base::Conn>> DialTCP(const base::Context&,
                                                    std::string_view) override {
    return Unsupported();
  }
  void Close() override {}

  base::Result<std::shared_ptr<meshnode::PacketConn>> ListenPacket(std::string_view ip,
                                                                   uint16_t port) override {
    auto local = turn::Endpoint::ParseIP(ip, 0);
    if (!local) return base::Errorf("bad address {}", ip);
    VB_ASSIGN_OR_RETURN(auto conn, turn::ListenUDP(*local));
    Route(port, conn->LocalAddr());
    return std::shared_ptr<meshnode::PacketConn>(std::make_shared<Packet>(std::move(conn)));
  }

  base::Result<std::shared_ptr<meshnode::DatagramConn>> DialUDP(const base::Context&,
                                                                std::string_view address) override {
    auto ep = turn::Endpoint::Parse(address);
    if (!ep) return base::Errorf("bad address {}", address);
    {
      std::lock_guard lock(mu_);
      auto it = ports_.find(ep->port);
      if (it == ports_.end()) return base::Errorf("connection refused");
      ep = it->second;
    }
    VB_ASSIGN_OR_RETURN(auto conn, turn::ListenUDP(*turn::Endpoint::Parse("127.0.0.1:0")));
    return std::shared_ptr<meshnode::DatagramConn>(std::make_shared<Dialed>(std::move(conn), *ep));
  }

 private:
  static base::Error Unsupported() { return base::Errorf("not supported by the loopback node"); }

  class Packet final : public meshnode::PacketConn {
   public:
    explicit Packet(std::unique_ptr<turn::PacketConn> c) : c_(std::move(c)) {}
    base::Result<std::pair<size_t, std::string>> ReadFrom(char* buf, size_t n) override {
      VB_ASSIGN_OR_RETURN(auto r, c_->ReadFrom(buf, n));
      return std::pair{r.first, r.second.ToString()};
    }
    base::Error WriteTo(std::string_view data, std::string_view address) override {
      auto to = turn::Endpoint::Parse(address);
      if (!to) return base::Errorf("bad address {}", address);
      return c_->WriteTo(data, *to);
    }
    void SetReadDeadline(base::Deadline d) override { c_->SetReadDeadline(d); }
    void Close() override { c_->Close(); }
    std::string local_address() const override { return c_->LocalAddr().ToString(); }

   private:
    std::unique_ptr<turn::PacketConn> c_;
  };

  class Dialed final : public meshnode::DatagramConn {
   public:
    Dialed(std::unique_ptr<turn::PacketConn> c, turn::Endpoint remote)
        : c_(std::move(c)), remote_(remote) {}
    base::Result<size_t> Read(char* buf, size_t n) override {
      for (;;) {
        VB_ASSIGN_OR_RETURN(auto r, c_->ReadFrom(buf, n));
        if (r.second == remote_) return r.first;
      }
    }
    base::Error Write(std::string_view d) override { return c_->WriteTo(d, remote_); }
    void SetReadDeadline(base::Deadline d) override { c_->SetReadDeadline(d); }
    void Close() override { c_->Close(); }
    std::string local_address() const override { return c_->LocalAddr().ToString(); }
    std::string remote_address() const override { return remote_.ToString(); }

   private:
    std::unique_ptr<turn::PacketConn> c_;
    turn::Endpoint remote_;
  };

  std::mutex mu_;
  std::map<uint16_t, turn::Endpoint> ports_;
};

}  // namespace velbrook::turnrelay::testing
