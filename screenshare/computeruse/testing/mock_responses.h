// A stand-in for the OpenAI Responses API on 127.0.0.1 with a free port, for tests: it
// records every request and answers from a script, one reply per request in order. A
// scripted reply may be held until the test releases it.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/net.h"
#include "base/timer.h"
#include "tunneld/http/http.h"

namespace velbrook::computeruse::testing {

class MockResponses {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    bool hold = false;  // sent only after Release
  };
  struct Recorded {
    std::string method;
    std::string target;
    std::vector<http::Header> headers;
    std::string body;
  };

  // record_bodies false keeps requests without their bodies (benchmarks).
  explicit MockResponses(bool record_bodies = true);
  ~MockResponses();
  MockResponses(const MockResponses&) = delete;
  MockResponses& operator=(const MockResponses&) = delete;

  // "http://127.0.0.1:<port>"
  std::string baseURL() const { return base_url_; }

  void Push(Reply reply);
  // A 200 reply with the JSON text.
  void PushJson(const base::Json& body, bool hold = false);
  // Lets every held reply, and every later one, go.
  void Release();

  std::vector<Recorded> requests();
  // True once at least n requests have arrived.
  bool WaitForRequests(size_t n, base::Duration timeout);

 private:
  http::Response Handle(const http::Request& r);

  const bool record_bodies_;
  std::unique_ptr<base::Listener> listener_;
  std::string base_url_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Reply> script_;
  std::vector<Recorded> requests_;
  bool released_ = false;
};

// The JSON of a request body; null when it does not parse.
base::Json BodyJson(const MockResponses::Recorded& r);

// The PNG bytes of a follow-up request body's screenshot; empty when there are none.
std::string ScreenshotOf(const base::Json& body);

// A PNG's width and height, and its pixels as RGB into rgb when given; none when it does
// not decode.
std::optional<std::pair<int, int>> PNGSize(const std::string& png,
                                           std::vector<uint8_t>* rgb = nullptr);

}  // namespace velbrook::computeruse::testing
