// The test side of the companion's command server: one request on a fresh loopback
// connection and its reply read to the end. Plain functions for the test thread.
#pragma once

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/json.h"
#include "base/net.h"

namespace mesh::companion::testing {

struct Reply {
  int status = 0;
  std::string raw;
  base::Json body;
};

inline std::string ReadToEnd(base::Conn& c) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = c.Read(buf, sizeof buf);
    if (!n.ok()) return out;
    out.append(buf, *n);
  }
}

inline Reply ParseReply(std::string raw) {
  Reply r;
  r.raw = std::move(raw);
  if (r.raw.size() > 12) r.status = std::atoi(r.raw.substr(9, 3).c_str());
  size_t end = r.raw.find("\r\n\r\n");
  if (end != std::string::npos) {
    auto doc = base::ParseJson(r.raw.substr(end + 4));
    if (doc.ok()) r.body = *doc;
  }
  return r;
}

inline std::string RequestBytes(const std::string& method, const std::string& path,
                                const std::string& secret, const std::string& body = "") {
  return method + " " + path +
         " HTTP/1.1\r\nHost: localhost\r\nx-velbrook-companion-secret: " + secret +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

inline std::unique_ptr<base::Conn> DialCompanion(const std::string& host, int port) {
  using namespace std::chrono_literals;
  auto c = base::DialTCP(base::Context::Background(),
                         base::JoinHostPort(host, std::to_string(port)), 5s);
  if (!c.ok()) return nullptr;
  (*c)->SetReadDeadline(base::Clock::now() + 60s);
  return std::move(*c);
}

// bytes on a fresh connection to host:port; a reply of status 0 when it cannot connect or
// send.
inline Reply Exchange(int port, const std::string& bytes, const std::string& host = "127.0.0.1") {
  auto c = DialCompanion(host, port);
  if (!c || c->WriteAll(bytes)) return {};
  return ParseReply(ReadToEnd(*c));
}

}  // namespace mesh::companion::testing
