#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <limits>
#include <string>
#include <vector>

#include "tunneld/http/http.h"
#include "tunneld/http/stream.h"
#include "tunneld/relay/relay.h"

namespace velbrook::http {

namespace {

constexpr size_t kPiece = 64 * 1024;

// Removes the hop-by-hop headers, those named by Connection included. For an upgrade the
// Connection and Upgrade pair is put back.
template <bool isRequest>
void DropHopByHop(bhttp::header<isRequest>& h, bool upgrade) {
  std::string upgrade_value(h[bhttp::field::upgrade]);
  std::vector<std::string> named;
  for (auto token : bhttp::token_list(h[bhttp::field::connection])) named.emplace_back(token);
  for (const auto& n : named) h.erase(n);
  for (auto f : {bhttp::field::connection, bhttp::field::keep_alive, bhttp::field::proxy_connection,
                 bhttp::field::proxy_authenticate, bhttp::field::proxy_authorization,
                 bhttp::field::te, bhttp::field::trailer, bhttp::field::upgrade}) {
    h.erase(f);
  }
  if (upgrade) {
    h.set(bhttp::field::connection, "upgrade");
    h.set(bhttp::field::upgrade, upgrade_value);
  }
}

// Sends the message whose header p has read from in on to out, writing each piece of the
// body as it arrives. False when either side failed.
template <bool isRequest>
bool Forward(bhttp::parser<isRequest, bhttp::buffer_body>& p, ConnStream& out, ConnStream& in,
             beast::flat_buffer& in_buf) {
  std::vector<char> piece(kPiece);
  bhttp::serializer<isRequest, bhttp::buffer_body> sr{p.get()};
  beast::error_code ec;
  auto& body = p.get().body();
  if (p.is_done()) {
    body.data = nullptr;
    body.size = 0;
    body.more = false;
    bhttp::write(out, sr, ec);
    return !ec;
  }
  bhttp::write_header(out, sr, ec);
  if (ec) return false;
  do {
    if (!p.is_done()) {
      body.data = piece.data();
      body.size = piece.size();
      bhttp::read_some(in, in_buf, p, ec);
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) return false;
      body.size = piece.size() - body.size;
      body.data = piece.data();
      body.more = !p.is_done();
      // An empty piece would go out as the last chunk.
      if (body.size == 0 && body.more) continue;
    } else {
      body.data = nullptr;
      body.size = 0;
      body.more = false;
    }
    bhttp::write(out, sr, ec);
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) return false;
  } while (!p.is_done() && !sr.is_done());
  return true;
}

void BadGateway(ConnStream& s) {
  bhttp::response<bhttp::string_body> res{bhttp::status::bad_gateway, 11};
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.body() = "bad gateway: the app is not reachable\n";
  res.keep_alive(false);
  res.prepare_payload();
  beast::error_code ec;
  bhttp::write(s, res, ec);
}

std::string HostOf(const std::string& address) {
  auto hp = base::SplitHostPort(address);
  return hp.ok() ? hp->first : address;
}

void ProxyOne(const std::shared_ptr<base::Conn>& client, const DialFn& dial) {
  (void)client->SetNoDelay(true);
  ConnStream cs(*client);
  beast::flat_buffer cbuf;
  cbuf.reserve(kReadBuffer);
  const std::string forwarded_for = HostOf(client->remote_address());
  for (;;) {
    bhttp::request_parser<bhttp::buffer_body> req;
    req.body_limit(std::numeric_limits<std::uint64_t>::max());
    beast::error_code ec;
    bhttp::read_header(cs, cbuf, req, ec);
    if (ec) return;
    const bool upgrade = req.upgrade();
    const bool client_keep_alive = req.get().keep_alive();
    const bool head = req.get().method() == bhttp::verb::head;

    auto app = dial();
    if (!app.ok()) return BadGateway(cs);
    (void)(*app)->SetNoDelay(true);
    ConnStream as(**app);
    beast::flat_buffer abuf;
    abuf.reserve(kReadBuffer);

    DropHopByHop(req.get().base(), upgrade);
    req.get().set("X-Forwarded-For", forwarded_for);
    if (!Forward(req, as, cs, cbuf)) return;

    bhttp::response_parser<bhttp::buffer_body> res;
    res.body_limit(std::numeric_limits<std::uint64_t>::max());
    if (head) res.skip(true);
    bhttp::read_header(as, abuf, res, ec);
    if (ec) return BadGateway(cs);

    if (upgrade && res.get().result() == bhttp::status::switching_protocols) {
      DropHopByHop(res.get().base(), true);
      bhttp::response_serializer<bhttp::buffer_body> sr{res.get()};
      bhttp::write_header(cs, sr, ec);
      if (ec) return;
      auto pending = [](beast::flat_buffer& b) {
        auto d = b.data();
        return std::string(static_cast<const char*>(d.data()), d.size());
      };
      relay::Relay(*client, **app, relay::EndMode::kCloseBoth, pending(cbuf), pending(abuf));
      return;
    }

    DropHopByHop(res.get().base(), false);
    const bool keep_alive = client_keep_alive && !res.get().need_eof();
    res.get().keep_alive(keep_alive);
    if (!Forward(res, cs, as, abuf) || !keep_alive) return;
    (*app)->Close();
  }
}

}  // namespace

base::Error ServeReverseProxy(const AcceptFn& accept, const DialFn& dial) {
  return ServeConnections(accept, [&](const std::shared_ptr<base::Conn>& c) {
    try {
      ProxyOne(c, dial);
    } catch (const std::exception&) {
      // A malformed exchange ends only its connection.
    }
  });
}

}  // namespace velbrook::http
