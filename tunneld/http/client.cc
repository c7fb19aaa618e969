#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <limits>

#include "tunneld/http/http.h"
#include "tunneld/http/stream.h"

namespace velbrook::http {

namespace {

base::Error FromCode(const beast::error_code& ec, std::string_view what) {
  return base::Errorf("{}: {}", what, ec.message());
}

base::Error Send(ConnStream& s, const Request& req, std::string_view host) {
  bhttp::request<bhttp::string_body> m{bhttp::string_to_verb(req.method), req.target, 11};
  if (m.method() == bhttp::verb::unknown) m.method_string(req.method);
  for (const auto& h : req.headers) m.set(h.name, h.value);
  if (m.find(bhttp::field::host) == m.end()) m.set(bhttp::field::host, std::string(host));
  m.body() = req.body;
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT") m.prepare_payload();
  beast::error_code ec;
  bhttp::write(s, m, ec);
  if (ec) return FromCode(ec, "write request");
  return {};
}

void CopyHead(const bhttp::response_header<>& h, Response& out) {
  out.status = static_cast<int>(h.result_int());
  for (const auto& f : h)
    out.headers.push_back({std::string(f.name_string()), std::string(f.value())});
}

}  // namespace

base::Result<Response> RoundTrip(base::Conn& conn, const Request& req, std::string_view host) {
  Response out;
  auto r = StreamRoundTrip(conn, req, host, [&](std::string_view piece) {
    out.body.append(piece);
    return true;
  });
  if (!r.ok()) return r.error();
  r->body = std::move(out.body);
  return r;
}

base::Result<Response> StreamRoundTrip(base::Conn& conn, const Request& req, std::string_view host,
                                       const std::function<bool(std::string_view)>& on_body) {
  try {
    ConnStream s(conn);
    VB_RETURN_IF_ERROR(Send(s, req, host));
    beast::flat_buffer buf;
    buf.reserve(kReadBuffer);
    bhttp::response_parser<bhttp::buffer_body> p;
    p.body_limit(std::numeric_limits<std::uint64_t>::max());
    if (req.method == "HEAD") p.skip(true);
    beast::error_code ec;
    bhttp::read_header(s, buf, p, ec);
    if (ec) return FromCode(ec, "read response");
    Response out;
    CopyHead(p.get().base(), out);
    std::vector<char> piece(64 * 1024);
    while (!p.is_done()) {
      p.get().body().data = piece.data();
      p.get().body().size = piece.size();
      bhttp::read_some(s, buf, p, ec);
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) return FromCode(ec, "read body");
      size_t n = piece.size() - p.get().body().size;
      if (n > 0 && !on_body(std::string_view(piece.data(), n))) break;
    }
    return out;
  } catch (const std::exception& e) {
    return base::Errorf("http: {}", e.what());
  }
}

}  // namespace velbrook::http
