#include "mesh/menubar/enrolment.h"

#include <chrono>

#include "base/json.h"
#include "mesh/menubar/text.h"

namespace mesh::menubar {

const base::Error kNotAuthenticated = base::Error::New("Not signed in to Velbrook.");
const base::Error kBadURL = base::Error::New("Invalid API base URL.");
const base::Error kServerError = base::Error::New("server error");
const base::Error kDecodeError = base::Error::New("decode enrolment reply");

namespace {

std::string_view TrimSpacesAndTabs(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A token that would end its header line, or add another, is no token.
bool FitsHeader(std::string_view token) {
  for (unsigned char c : token) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

}  // namespace

base::Result<EnrollResponse> DecodeEnrollResponse(std::string_view body) {
  auto doc = base::ParseJson(body);
  if (!doc.ok()) {
    // The parser's message may quote the reply, and with it the auth key.
    return base::WrapMessage(kDecodeError, "decode enrolment reply: not valid JSON");
  }
  if (!doc->is_object())
    return base::WrapMessage(kDecodeError, "decode enrolment reply: not an object");
  EnrollResponse r;
  const std::pair<const char*, std::string*> fields[] = {
      {"control_url", &r.controlURL},   {"auth_key", &r.authKey},
      {"tailnet_user", &r.tailnetUser}, {"magicdns_suffix", &r.magicdnsSuffix},
      {"expires_at", &r.expiresAt},
  };
  for (const auto& [key, out] : fields) {
    auto it = doc->find(key);
    if (it == doc->end() || !it->is_string()) {
      return base::WrapMessage(kDecodeError,
                               fmt::format("decode enrolment reply: \"{}\" is not a text", key));
    }
    *out = it->get<std::string>();
  }
  return r;
}

base::Task<base::Result<base::http::Request>> CorvaneAPI::Authorized(std::string path,
                                                                     std::string method) const {
  std::optional<std::string> token = co_await token_();
  if (!token || token->empty() || !FitsHeader(*token)) co_return kNotAuthenticated;
  std::string url = std::string(TrimSpacesAndTabs(baseURL_)) + path;
  if (!base::http::ParseOrigin(url)) co_return kBadURL;
  base::http::Request req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.idle_timeout = std::chrono::seconds(60);
  req.follow_redirects = true;
  req.headers = {"Content-Type: application/json", "Authorization: Bearer " + *token};
  co_return req;
}

base::Task<base::Result<EnrollResponse>> CorvaneAPI::Enroll() const {
  std::string path = kEnrollPath, method = "POST";
  auto req = co_await Authorized(std::move(path), std::move(method));
  if (!req.ok()) co_return req.error();
  const base::http::Request& request = *req;
  auto send = [&request] { return base::http::Send(base::Context::Background(), request); };
  auto reply = co_await base::Blocking(send);
  if (!reply.ok()) co_return reply.error();
  if (reply->status < 200 || reply->status > 299) {
    std::string body = IsUTF8(reply->body) ? reply->body : "";
    co_return base::WrapMessage(kServerError,
                                fmt::format("Server error {}: {}", reply->status, body));
  }
  co_return DecodeEnrollResponse(reply->body);
}

}  // namespace mesh::menubar
