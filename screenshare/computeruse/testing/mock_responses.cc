#include "screenshare/computeruse/testing/mock_responses.h"

#include <utility>

namespace velbrook::computeruse::testing {

MockResponses::MockResponses() {
  listener_ = std::move(base::ListenTCP("127.0.0.1:0")).value();
  base_url_ = "http://" + listener_->address();
  thread_ = std::thread([this] {
    http::Serve(base::Accepting(*listener_), [this](const http::Request& r) { return Handle(r); });
  });
}

MockResponses::~MockResponses() {
  Release();
  listener_->Close();
  thread_.join();
}

void MockResponses::Push(Reply reply) {
  std::lock_guard lock(mu_);
  script_.push_back(std::move(reply));
}

void MockResponses::PushJson(const base::Json& body, bool hold) {
  Push({200, base::WriteJson(body), hold});
}

void MockResponses::Release() {
  std::lock_guard lock(mu_);
  released_ = true;
  cv_.notify_all();
}

std::vector<MockResponses::Recorded> MockResponses::requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

bool MockResponses::WaitForRequests(size_t n, base::Duration timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

http::Response MockResponses::Handle(const http::Request& r) {
  std::unique_lock lock(mu_);
  requests_.push_back({r.method, r.target, r.headers, r.body});
  cv_.notify_all();
  if (script_.empty()) return {500, {}, "no scripted reply", {}};
  Reply reply = std::move(script_.front());
  script_.pop_front();
  if (reply.hold) {
    lock.unlock();
    auto reg = base::NotifyWhenDone(r.ctx, mu_, cv_);
    lock.lock();
    cv_.wait(lock, [&] { return released_ || r.ctx.done(); });
    lock.unlock();
  }
  http::Response out;
  out.status = reply.status;
  out.headers.push_back({"Content-Type", "application/json"});
  out.body = std::move(reply.body);
  return out;
}

base::Json BodyJson(const MockResponses::Recorded& r) {
  auto json = base::ParseJson(r.body);
  return json.ok() ? *json : base::Json();
}

}  // namespace velbrook::computeruse::testing
