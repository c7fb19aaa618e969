#include "base/cmdserver.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <limits>
#include <mutex>
#include <tuple>

#include "base/actor.h"
#include "base/crypto.h"
#include "base/format.h"
#include "base/serve.h"

namespace base {
namespace {

// Splits s at sep like Swift's split(separator:maxSplits:omittingEmptySubsequences:)
// with empty pieces omitted: an omitted piece does not count as a split, and after
// max_splits pieces the rest is the last piece as it stands.
std::vector<std::string_view> SplitOmittingEmpty(std::string_view s, char sep, size_t max_splits) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != sep) continue;
    const bool appended = i > start;
    if (appended) out.push_back(s.substr(start, i - start));
    start = i + 1;
    if (appended && out.size() == max_splits) break;
  }
  if (start < s.size()) out.push_back(s.substr(start));
  return out;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The declared body length: an optional sign and decimal digits; 0 for anything else and
// for a negative number; limit + 1 for any number past limit.
size_t BodyLength(const std::map<std::string, std::string>& headers, size_t limit) {
  auto it = headers.find("content-length");
  if (it == headers.end()) return 0;
  std::string_view v = it->second;
  bool negative = false;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    negative = v[0] == '-';
    v.remove_prefix(1);
  }
  if (v.empty()) return 0;
  size_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return 0;
    if (n <= limit) n = n * 10 + static_cast<size_t>(c - '0');
  }
  if (negative) return 0;
  return n > limit ? limit + 1 : n;
}

}  // namespace

ParsedCommand ParseCommandRequest(std::string_view buffer, size_t limit) {
  ParsedCommand out;
  const auto no_request = [&] {
    out.status = buffer.size() > limit ? ParsedCommand::kTooLarge : ParsedCommand::kNeedMore;
    return out;
  };
  const size_t end = buffer.find("\r\n\r\n");
  if (end == std::string_view::npos) return no_request();
  const std::string_view head = buffer.substr(0, end);
  if (!ValidUTF8(head)) return no_request();

  std::vector<std::string_view> lines;
  for (size_t pos = 0;;) {
    size_t next = head.find("\r\n", pos);
    lines.push_back(head.substr(pos, next == std::string_view::npos ? next : next - pos));
    if (next == std::string_view::npos) break;
    pos = next + 2;
  }
  auto parts = SplitOmittingEmpty(lines[0], ' ', 2);
  if (parts.size() < 2) return no_request();
  CommandRequest& req = out.request;
  for (size_t i = 1; i < lines.size(); ++i) {
    auto kv = SplitOmittingEmpty(lines[i], ':', 1);
    if (kv.size() != 2) continue;
    req.headers.insert_or_assign(AsciiLower(TrimSpace(kv[0])), std::string(TrimSpace(kv[1])));
  }
  const size_t length = BodyLength(req.headers, limit);
  if (length > limit) {
    out.status = ParsedCommand::kTooLarge;
    return out;
  }
  const size_t body_start = end + 4;
  if (buffer.size() - body_start < length) return out;  // kNeedMore
  req.method = std::string(parts[0]);
  req.path = std::string(parts[1]);
  req.body = std::string(buffer.substr(body_start, length));
  out.status = ParsedCommand::kRequest;
  return out;
}

bool HasSecret(const CommandRequest& request, std::string_view secret) {
  auto it = request.headers.find(std::string(kCompanionSecretHeader));
  return it != request.headers.end() && ConstantTimeEqual(it->second, secret);
}

std::string CommandReplyBytes(int status, std::string_view body) {
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      status, status == 200 ? "OK" : "Error", body.size(), body);
}

namespace {

// What a connection's thread waits for: the reply's bytes, or the end of every copy.
struct Outbox {
  std::mutex mu;
  std::optional<std::string> bytes;
  DoneSignal ready;
};

}  // namespace

struct CommandReply::Slot {
  std::shared_ptr<Outbox> out;
  std::string fallback;
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  Slot(std::shared_ptr<Outbox> o, std::string f) : out(std::move(o)), fallback(std::move(f)) {}
  ~Slot() { out->ready.Raise(); }
};

void CommandReply::Send(int status, const Json& payload) const {
  std::string body;
  try {
    body = payload.dump();  // throws on text that is not UTF-8
  } catch (const std::exception&) {
    body = slot_->fallback;
  }
  std::string bytes = CommandReplyBytes(status, body);
  {
    std::lock_guard lock(slot_->out->mu);
    if (slot_->out->bytes) return;
    slot_->out->bytes = std::move(bytes);
  }
  slot_->out->ready.Raise();
}

void CommandRoutes::ReceiveFailed(const Error&, CommandReply) {}
void CommandRoutes::Incomplete(CommandReply) {}

namespace {

bool HasIPv6Loopback() {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_addr = in6addr_loopback;
  bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

int PortOf(const Listener& listener) {
  auto hp = SplitHostPort(listener.address());
  return hp.ok() ? std::atoi(hp->second.c_str()) : 0;
}

}  // namespace

Result<std::vector<std::unique_ptr<Listener>>> ListenLoopback(int port) {
  std::vector<std::unique_ptr<Listener>> out;
  auto v4 = ListenTCP(JoinHostPort("127.0.0.1", std::to_string(port)));
  if (!v4.ok()) return v4.error();
  out.push_back(std::move(*v4));
  if (!HasIPv6Loopback()) return out;
  auto v6 = ListenTCP(JoinHostPort("::1", std::to_string(PortOf(*out[0]))));
  if (!v6.ok()) return v6.error();
  out.push_back(std::move(*v6));
  return out;
}

CommandServer::CommandServer(std::string secret, CommandRoutes& routes,
                             CommandServerOptions options)
    : secret_(std::move(secret)), routes_(routes), options_(std::move(options)) {
  std::tie(stop_ctx_, cancel_) = WithCancel(Context::Background());
}

void CommandServer::Serve(std::vector<std::unique_ptr<Listener>> listeners) {
  for (auto& l : listeners) {
    if (port_ == 0) port_ = PortOf(*l);
    Listener* ln = l.get();
    listeners_.push_back(std::move(l));
    accepting_.emplace_back([this, ln] {
      Error e =
          ServeConnections(Accepting(*ln), [this](const std::shared_ptr<Conn>& c) { Handle(*c); });
      if (e && !stop_ctx_.done() && options_.accept_failed) options_.accept_failed(e);
    });
  }
}

void CommandServer::Stop() {
  cancel_();
  for (auto& l : listeners_) l->Close();
  for (auto& t : accepting_) t.join();
  accepting_.clear();
  listeners_.clear();
}

void CommandServer::Handle(Conn& conn) {
  if (open_.fetch_add(1) >= options_.max_conns) {
    open_.fetch_sub(1);
    return;
  }
  struct Leave {
    std::atomic<size_t>& open;
    ~Leave() { open.fetch_sub(1); }
  } leave{open_};

  auto out = std::make_shared<Outbox>();
  auto reply = [&] {
    return CommandReply(std::make_shared<CommandReply::Slot>(out, options_.encoding_failure_body));
  };
  conn.SetReadDeadline(AddSaturating(Clock::now(), options_.idle_timeout));
  std::string buffer;
  std::vector<char> chunk(65536);
  for (;;) {
    auto n = conn.Read(chunk.data(), chunk.size());
    if (!n.ok()) {
      const Error& e = n.error();
      if (Is(e, kTimeout) || Is(e, kClosed)) return;
      if (Is(e, kEOF)) {
        routes_.Incomplete(reply());
      } else {
        routes_.ReceiveFailed(e, reply());
      }
      break;
    }
    buffer.append(chunk.data(), *n);
    ParsedCommand parsed = ParseCommandRequest(buffer, options_.max_request);
    if (parsed.status == ParsedCommand::kNeedMore) continue;
    if (parsed.status == ParsedCommand::kTooLarge) {
      reply().Send(413, routes_.Refusal("Request too large"));
    } else if (!HasSecret(parsed.request, secret_)) {
      reply().Send(401, routes_.Refusal("Unauthorized"));
    } else {
      routes_.Route(std::move(parsed.request), reply());
    }
    break;
  }
  out->ready.Wait(stop_ctx_);
  std::optional<std::string> bytes;
  {
    std::lock_guard lock(out->mu);
    bytes = std::move(out->bytes);
  }
  if (bytes) (void)conn.WriteAll(*bytes);
}

}  // namespace base
