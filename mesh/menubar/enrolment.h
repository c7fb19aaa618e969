// CorvaneAPI: the enrolment client of the product's web service. One authorised POST to
// /api/velbrook/corvane/enroll/ returns the mesh coordination address, an auth key and the
// user's mesh identity. The bearer token comes from the product's tool on every request
// and is never kept. A CorvaneAPI holds no mutable state; Enroll runs in a task of the
// main loop and sends the request on a worker.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/http.h"
#include "base/result.h"
#include "base/task.h"

namespace mesh::menubar {

extern const base::Error kNotAuthenticated;  // "Not signed in to Velbrook."
extern const base::Error kBadURL;            // "Invalid API base URL."
// The cause of "Server error <status>: <body>".
extern const base::Error kServerError;
// The cause of every failure to decode a 2xx reply.
extern const base::Error kDecodeError;

inline constexpr const char* kEnrollPath = "/api/velbrook/corvane/enroll/";

struct EnrollResponse {
  std::string controlURL;
  std::string authKey;  // a secret: handed to the helper, never logged
  std::string tailnetUser;
  std::string magicdnsSuffix;
  std::string expiresAt;
};

// An object with the five keys as texts; other members are ignored.
base::Result<EnrollResponse> DecodeEnrollResponse(std::string_view body);

class CorvaneAPI {
 public:
  using TokenSource = std::function<base::Task<std::optional<std::string>>()>;

  CorvaneAPI(std::string baseURL, TokenSource token)
      : baseURL_(std::move(baseURL)), token_(std::move(token)) {}

  base::Task<base::Result<EnrollResponse>> Enroll() const;

 private:
  base::Task<base::Result<base::http::Request>> Authorized(std::string path,
                                                           std::string method) const;

  std::string baseURL_;
  TokenSource token_;
};

}  // namespace mesh::menubar
