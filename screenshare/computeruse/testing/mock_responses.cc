#include "screenshare/computeruse/testing/mock_responses.h"

#include <png.h>

#include <utility>

#include "base/encoding.h"

namespace velbrook::computeruse::testing {

MockResponses::MockResponses(bool record_bodies) : record_bodies_(record_bodies) {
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
  requests_.push_back({r.method, r.target, r.headers, record_bodies_ ? r.body : std::string()});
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

std::string ScreenshotOf(const base::Json& body) {
  constexpr std::string_view kPrefix = "data:image/png;base64,";
  try {
    const std::string& url =
        body.at("input").at(0).at("output").at("image_url").get_ref<const std::string&>();
    if (!url.starts_with(kPrefix)) return {};
    auto bytes = base::Base64Decode(std::string_view(url).substr(kPrefix.size()));
    return bytes.ok() ? *bytes : std::string();
  } catch (const std::exception&) {
    return {};
  }
}

std::optional<std::pair<int, int>> PNGSize(const std::string& png, std::vector<uint8_t>* rgb) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return std::nullopt;
  image.format = PNG_FORMAT_RGB;
  std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return std::nullopt;
  if (rgb) *rgb = std::move(pixels);
  return std::make_pair(static_cast<int>(image.width), static_cast<int>(image.height));
}

}  // namespace velbrook::computeruse::testing
