#include <strings.h>
#include <atomic>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <thread>
#include <tuple>

#include "tunneld/http/http.h"
#include "tunneld/http/stream.h"

namespace velbrook::http {

std::optional<std::string> Find(const std::vector<Header>& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (h.name.size() == name.size() && strncasecmp(h.name.data(), name.data(), name.size()) == 0)
      return h.value;
  }
  return std::nullopt;
}

namespace {

// Writes one chunk; false on a failed connection.
bool WriteChunk(ConnStream& s, std::string_view data) {
  if (data.empty()) return true;
  beast::error_code ec;
  boost::asio::write(s, bhttp::make_chunk(boost::asio::buffer(data.data(), data.size())), ec);
  return !ec;
}

// Watches a connection while a handler runs, so that the request's context ends when the
// client goes away. One read waits on the connection: its end or failure cancels the
// context; bytes that arrive (a pipelined request) end the watch and are kept for the
// parser, as the connection then gives no sign of the client leaving until they are read.
class PeerWatch {
 public:
  explicit PeerWatch(base::Conn& conn) : conn_(conn) {
    std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
    thread_ = std::thread([this] {
      char buf[4096];
      auto n = conn_.Read(buf, sizeof buf);
      if (n.ok()) {
        early_.assign(buf, *n);
      } else if (!stopping_.load()) {
        gone_ = true;
        cancel_();
      }
    });
  }
  PeerWatch(const PeerWatch&) = delete;
  PeerWatch& operator=(const PeerWatch&) = delete;
  ~PeerWatch() {
    Stop();
    cancel_();
  }

  const base::Context& ctx() const { return ctx_; }

  // Ends the watch: a passed read deadline wakes the read, which leaves the socket's data
  // alone. The bytes it read, if any.
  std::string Stop() {
    if (!thread_.joinable()) return {};
    stopping_.store(true);
    conn_.SetReadDeadline(base::Clock::now());
    thread_.join();
    conn_.SetReadDeadline(std::nullopt);
    return std::move(early_);
  }
  // Whether the watch saw the connection end; valid after Stop.
  bool gone() const { return gone_; }

 private:
  base::Conn& conn_;
  base::Context ctx_ = base::Context::Background();
  std::function<void()> cancel_;
  std::atomic<bool> stopping_ = false;
  bool gone_ = false;
  std::string early_;
  std::thread thread_;
};

void ServeOne(base::Conn& conn, const Handler& handler, const ServeOptions& options) {
  ConnStream s(conn);
  beast::flat_buffer buf;
  buf.reserve(kReadBuffer);
  for (;;) {
    bhttp::request_parser<bhttp::string_body> p;
    p.body_limit(options.body_limit);
    beast::error_code ec;
    const bool limited = options.header_timeout > base::Duration::zero();
    if (limited) conn.SetReadDeadline(base::Clock::now() + options.header_timeout);
    bhttp::read_header(s, buf, p, ec);
    if (ec) return;
    if (limited) conn.SetReadDeadline(std::nullopt);
    bhttp::read(s, buf, p, ec);
    if (ec) return;
    auto& m = p.get();
    Request req;
    req.method = std::string(m.method_string());
    req.target = std::string(m.target());
    for (const auto& f : m)
      req.headers.push_back({std::string(f.name_string()), std::string(f.value())});
    req.body = std::move(m.body());
    req.remote_address = conn.remote_address();
    PeerWatch watch(conn);
    req.ctx = watch.ctx();
    Response resp = handler(req);
    std::string early = watch.Stop();
    if (!early.empty()) {
      buf.commit(boost::asio::buffer_copy(buf.prepare(early.size()),
                                          boost::asio::buffer(early.data(), early.size())));
    }

    if (resp.stream) {
      bhttp::response<bhttp::empty_body> head{static_cast<bhttp::status>(resp.status), 11};
      for (const auto& h : resp.headers) head.set(h.name, h.value);
      head.chunked(true);
      head.keep_alive(false);
      bhttp::response_serializer<bhttp::empty_body> sr{head};
      bhttp::write_header(s, sr, ec);
      if (ec) return;
      resp.stream([&](std::string_view piece) { return WriteChunk(s, piece); });
      boost::asio::write(s, bhttp::make_chunk_last(), ec);
      return;
    }

    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(resp.status), 11};
    for (const auto& h : resp.headers) res.set(h.name, h.value);
    res.body() = std::move(resp.body);
    res.keep_alive(m.keep_alive() && !watch.gone());
    res.prepare_payload();
    bhttp::write(s, res, ec);
    if (ec || !res.keep_alive()) return;
  }
}

}  // namespace

base::Error Serve(const AcceptFn& accept, const Handler& handler, ServeOptions options) {
  return ServeConnections(
      accept,
      [&](const std::shared_ptr<base::Conn>& c) {
        try {
          ServeOne(*c, handler, options);
        } catch (const std::exception&) {
          // A malformed exchange ends only its connection.
        }
      },
      options.max_conns);
}

}  // namespace velbrook::http
