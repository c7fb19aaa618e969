#include "sync/internal/ctl/testing/fake_server.h"

namespace velbrook::ctl::testing {

base::Result<std::string> Session::ReadLine() {
  auto line = reader_.ReadLine();
  if (line.ok()) server_.Record(*line);
  return line;
}

void Session::Send(const std::string& line) { (void)conn_.WriteAll(line + "\n"); }

Handler Replying(std::function<Response(const Request&)> reply) {
  return [reply](Session& s) {
    for (;;) {
      auto line = s.ReadLine();
      if (!line.ok()) return;
      auto req = DecodeRequest(*line);
      if (!req.ok()) {
        Response bad;
        bad.Error = "bad request: " + req.error().message();
        s.Send(Encode(bad));
        continue;
      }
      s.Send(Encode(reply(*req)));
    }
  };
}

Handler Silent() {
  return [](Session& s) {
    while (s.ReadLine().ok()) {
    }
  };
}

base::Result<std::unique_ptr<FakeServer>> FakeServer::Start(std::string path, Handler handler) {
  VB_ASSIGN_OR_RETURN(std::unique_ptr<base::Listener> ln, base::ListenUnix(path));
  return std::unique_ptr<FakeServer>(
      new FakeServer(std::move(path), std::move(ln), std::move(handler)));
}

FakeServer::FakeServer(std::string path, std::unique_ptr<base::Listener> ln, Handler handler)
    : path_(std::move(path)), ln_(std::move(ln)), handler_(std::move(handler)) {
  accept_ = std::thread([this] { AcceptLoop(); });
}

FakeServer::~FakeServer() {
  ln_->Close();
  accept_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    for (auto& c : conns_) c->Close();
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

void FakeServer::AcceptLoop() {
  for (;;) {
    auto conn = ln_->Accept();
    if (!conn.ok()) return;
    std::shared_ptr<base::Conn> c = std::move(conn).value();
    std::lock_guard lock(mu_);
    conns_.push_back(c);
    threads_.emplace_back([this, c] {
      Session s(*this, *c);
      handler_(s);
      c->Close();
    });
  }
}

void FakeServer::Record(const std::string& line) {
  std::lock_guard lock(mu_);
  lines_.push_back(line);
}

std::vector<std::string> FakeServer::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::vector<Request> FakeServer::Requests() const {
  std::vector<Request> out;
  for (const auto& l : Lines()) {
    if (auto r = DecodeRequest(l); r.ok()) out.push_back(std::move(r).value());
  }
  return out;
}

int FakeServer::Connections() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(conns_.size());
}

}  // namespace velbrook::ctl::testing
