// The engine stand-in's local API: HTTP/1.1 on a unix socket, one request per
// connection, plus the private "/stub/cli" through which the stand-in tool gets its
// scripted output. stub-tailscaled serves it for the helper's engine; tests of the serve
// configuration run one in their own process on a temporary socket.
//
// Resources under "/localapi/v0/": "serve-config" (GET with an ETag, POST with If-Match:
// 200 or 412), "profiles/current", "prefs" and POST "start". Every request is journalled
// ({"event":"api","method","path"}, with "body" and "if_match" when sent).
//
// Scenario "cli": {<command>: {"stdout","stderr","exit"}} scripts the tool. "api":
// {"serve-config-get" or "serve-config-post" or "start": <status>} forces a status;
// {"serve-config-raw": <text> or {"base64": <bytes>}} is sent as the whole answer to a
// GET of the serve config;
// {"serve-config-keep": false} answers a matching POST 200 without storing it. "profile"
// and "profile_after_start" (an object, or a string sent as the body) replace the saved
// profile before and after a POST "start"; by default it names the zone of the node's
// DNS name and keeps its "ID" across a start. "prefs" (an object or a string) replaces
// the preferences, which otherwise start with "WantRunning" false, become true with the
// tool's "up" and false with "down", and take the members of a start's "UpdatePrefs".
//
// Serve runs the accept loop on the calling thread, each connection on a thread of its
// own; Close may come from any thread, and the destructor joins everything.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/actor.h"
#include "base/json.h"
#include "base/net.h"
#include "base/result.h"

namespace stub {

class LocalApi {
 public:
  // Listens on socket, replacing a file left there; the scenario and journal are in dir.
  static base::Result<std::unique_ptr<LocalApi>> Listen(const std::string& socket, std::string dir);
  LocalApi(const LocalApi&) = delete;
  LocalApi& operator=(const LocalApi&) = delete;
  ~LocalApi();

  // Accepts until Close.
  void Serve();
  void Close();

 private:
  LocalApi(std::unique_ptr<base::Listener> listener, std::string dir);
  void Handle(base::Conn& conn);

  const std::string dir_;
  std::unique_ptr<base::Listener> listener_;
  base::TaskGroup conns_;

  std::mutex mu_;
  std::string serve_config_;  // empty: none stored
  int serve_generation_ = 0;
  base::Json prefs_;
  bool started_ = false;  // a POST "start" was answered 200
};

}  // namespace stub
