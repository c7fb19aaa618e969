// Remote commands: the allowlist, serving a peer's command, running a command on a
// peer, and the information each side announces about itself.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <set>

#include "base/format.h"
#include "base/process.h"
#include "sync/internal/engine/engine.h"
#include "sync/internal/engine/errors.h"
#include "sync/internal/engine/paths.h"
#include "sync/internal/engine/peer.h"
#include "sync/internal/engine/streams.h"

namespace velbrook::engine {

const base::Error kStaleCopy =
    base::Error::New("sync barrier timed out; the peer may have shown a stale copy");

namespace {

constexpr const char* kOsascriptRefusal =
    "osascript is limited to display notification/dialog/alert";

std::string baseName(std::string_view p) {
  size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

std::string joinList(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

// One token of a display command: a lower-cased word, a string literal's value, an
// integer, or one of "{", "}", ",".
struct token {
  enum Kind { kWord, kString, kInt, kPunct } kind;
  std::string text;
};

// Splits a line into tokens; false for anything else (operators, parentheses,
// comments, non-ASCII bytes, escapes other than \" \\ \n \r \t).
bool lexLine(std::string_view line, std::vector<token>& out) {
  size_t i = 0;
  while (i < line.size()) {
    unsigned char c = static_cast<unsigned char>(line[i]);
    if (c == ' ' || c == '\t') {
      ++i;
    } else if (std::isalpha(c)) {
      size_t b = i;
      while (i < line.size() && std::isalpha(static_cast<unsigned char>(line[i]))) ++i;
      std::string w(line.substr(b, i - b));
      for (char& ch : w) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      out.push_back({token::kWord, std::move(w)});
    } else if (std::isdigit(c)) {
      size_t b = i;
      while (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]))) ++i;
      out.push_back({token::kInt, std::string(line.substr(b, i - b))});
    } else if (c == '"') {
      std::string v;
      ++i;
      for (;;) {
        if (i >= line.size()) return false;
        unsigned char d = static_cast<unsigned char>(line[i]);
        if (d == '"') break;
        if (d < 0x20 || d > 0x7e) return false;
        if (d == '\\') {
          if (i + 1 >= line.size()) return false;
          char e = line[i + 1];
          if (e != '"' && e != '\\' && e != 'n' && e != 'r' && e != 't') return false;
          v += e;
          i += 2;
          continue;
        }
        v += static_cast<char>(d);
        ++i;
      }
      ++i;
      out.push_back({token::kString, std::move(v)});
    } else if (c == '{' || c == '}' || c == ',') {
      out.push_back({token::kPunct, std::string(1, static_cast<char>(c))});
      ++i;
    } else {
      return false;
    }
  }
  return true;
}

enum class valueKind { kString, kInt, kBool, kList, kButton, kIcon, kAlertType };

struct param {
  std::vector<std::string> words;
  valueKind value;
};

const std::vector<param>& paramsOf(const std::string& command) {
  static const std::vector<param> notification = {
      {{"with", "title"}, valueKind::kString},
      {{"subtitle"}, valueKind::kString},
      {{"sound", "name"}, valueKind::kString},
  };
  static const std::vector<param> dialog = {
      {{"default", "answer"}, valueKind::kString},
      {{"hidden", "answer"}, valueKind::kBool},
      {{"buttons"}, valueKind::kList},
      {{"default", "button"}, valueKind::kButton},
      {{"cancel", "button"}, valueKind::kButton},
      {{"with", "title"}, valueKind::kString},
      {{"with", "icon"}, valueKind::kIcon},
      {{"giving", "up", "after"}, valueKind::kInt},
  };
  static const std::vector<param> alert = {
      {{"message"}, valueKind::kString},
      {{"as"}, valueKind::kAlertType},
      {{"buttons"}, valueKind::kList},
      {{"default", "button"}, valueKind::kButton},
      {{"cancel", "button"}, valueKind::kButton},
      {{"giving", "up", "after"}, valueKind::kInt},
  };
  if (command == "notification") return notification;
  if (command == "dialog") return dialog;
  return alert;
}

bool isWord(const token& t, std::initializer_list<std::string_view> words) {
  if (t.kind != token::kWord) return false;
  for (std::string_view w : words) {
    if (t.text == w) return true;
  }
  return false;
}

// Consumes one literal value of kind at toks[i]; false when there is none.
bool takeValue(const std::vector<token>& toks, size_t& i, valueKind kind) {
  if (i >= toks.size()) return false;
  const token& t = toks[i];
  switch (kind) {
    case valueKind::kString:
      if (t.kind != token::kString) return false;
      break;
    case valueKind::kInt:
      if (t.kind != token::kInt) return false;
      break;
    case valueKind::kBool:
      if (!isWord(t, {"true", "false"})) return false;
      break;
    case valueKind::kButton:
      if (t.kind != token::kString && t.kind != token::kInt) return false;
      break;
    case valueKind::kIcon:
      if (t.kind != token::kString && t.kind != token::kInt &&
          !isWord(t, {"stop", "note", "caution"}))
        return false;
      break;
    case valueKind::kAlertType:
      if (!isWord(t, {"critical", "informational", "warning"})) return false;
      break;
    case valueKind::kList: {
      if (t.kind != token::kPunct || t.text != "{") return false;
      ++i;
      for (;;) {
        if (i >= toks.size() || toks[i].kind != token::kString) return false;
        ++i;
        if (i >= toks.size() || toks[i].kind != token::kPunct) return false;
        if (toks[i].text == "}") break;
        if (toks[i].text != ",") return false;
        ++i;
      }
      break;
    }
  }
  ++i;
  return true;
}

// One line: display notification|dialog|alert "text" followed by that command's named
// parameters with literal values.
bool displayLine(const std::vector<token>& toks) {
  if (toks.size() < 3 || !isWord(toks[0], {"display"}) ||
      !isWord(toks[1], {"notification", "dialog", "alert"}) || toks[2].kind != token::kString) {
    return false;
  }
  const std::vector<param>& params = paramsOf(toks[1].text);
  size_t i = 3;
  while (i < toks.size()) {
    const param* match = nullptr;
    for (const param& p : params) {
      if (i + p.words.size() > toks.size()) continue;
      bool same = true;
      for (size_t k = 0; k < p.words.size() && same; ++k) {
        same = toks[i + k].kind == token::kWord && toks[i + k].text == p.words[k];
      }
      if (same && (!match || p.words.size() > match->words.size())) match = &p;
    }
    if (!match) return false;
    i += match->words.size();
    if (!takeValue(toks, i, match->value)) return false;
  }
  return true;
}

// A script whose every non-blank line is a display command, with at least one.
bool displayScript(std::string_view script) {
  bool any = false;
  size_t start = 0;
  while (start <= script.size()) {
    size_t end = script.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = script.size();
    std::vector<token> toks;
    if (!lexLine(script.substr(start, end - start), toks)) return false;
    if (!toks.empty()) {
      if (!displayLine(toks)) return false;
      any = true;
    }
    start = end + 1;
  }
  return any;
}

bool isDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool insideRoot(const Engine& e, const std::string& path) {
  if (e.RootForAbsPath(path)) return true;
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return false;
  std::string r(real);
  std::free(real);
  return e.RootForAbsPath(r).has_value();
}

// The program for name on the daemon's search path. Empty and relative entries, and
// programs inside synced roots, are skipped: a peer can place files there.
base::Result<std::string> lookProgram(const Engine& e, const std::string& name) {
  const char* env = std::getenv("PATH");
  std::string path = env ? env : "";
  size_t start = 0;
  while (start <= path.size()) {
    size_t colon = path.find(':', start);
    if (colon == std::string::npos) colon = path.size();
    std::string dir = path.substr(start, colon - start);
    start = colon + 1;
    if (dir.empty() || dir[0] != '/') continue;
    std::string candidate = JoinPath(CleanPath(dir), name);
    struct stat st;
    if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::access(candidate.c_str(), X_OK) != 0) continue;
    if (insideRoot(e, CleanPath(dir)) || insideRoot(e, candidate)) continue;
    return candidate;
  }
  return base::Errorf("exec: {}: executable file not found in $PATH", base::Quote(name));
}

wire::ExecData finalData(uint64_t id, int32_t code, std::string error) {
  wire::ExecData d;
  d.set_id(id);
  d.set_from_server(true);
  d.set_eof(true);
  d.set_exit_code(code);
  d.set_error(std::move(error));
  return d;
}

// The state a served command's tasks share. The group is killed at most until the
// child has been waited for, so a reused process id is never signalled.
struct servedCmd {
  std::unique_ptr<base::Process> proc;
  pid_t pid = -1;
  base::detail::Waker wake;  // raised by the kill, and once the child has ended
  std::mutex mu;
  bool reaped = false;  // under mu
  bool killed = false;  // under mu

  void kill() {
    {
      std::lock_guard lock(mu);
      if (!reaped) {
        ::kill(-pid, SIGKILL);
        killed = true;
      }
    }
    wake.Wake();
  }
};

void setNonBlocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

// Waits until fd is ready for events or the waker is raised; false for the waker.
bool waitFd(int fd, short events, int wakeFd) {
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (fds[1].revents != 0) return false;
    if (fds[0].revents != 0) return true;
  }
}

bool writeAll(int fd, std::string_view data, int wakeFd) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      if (!waitFd(fd, POLLOUT, wakeFd)) return false;
      continue;
    }
    return false;
  }
  return true;
}

void pumpOutput(const std::shared_ptr<peer>& p, const std::shared_ptr<servedCmd>& c, int fd,
                uint64_t id, uint32_t stream) {
  std::string buf(kExecChunk, '\0');
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n > 0) {
      wire::ExecData d;
      d.set_id(id);
      d.set_stream(stream);
      d.set_data(buf.data(), static_cast<size_t>(n));
      d.set_from_server(true);
      (void)p->sendHot(transport::Kind::kExecData, d);
      continue;
    }
    if (n == 0) return;
    if (errno == EINTR) continue;
    if (errno != EAGAIN || !waitFd(fd, POLLIN, c->wake.fd())) return;
  }
}

}  // namespace

base::Duration clampSyncTimeout(base::Duration d) {
  if (d < std::chrono::nanoseconds(1) || d > kSyncTimeoutMax) return kSyncTimeoutMax;
  return d;
}

bool osascriptDisplayOnly(const std::vector<std::string>& argv) {
  size_t i = 1;
  bool script = false;
  while (i < argv.size() && !argv[i].empty() && argv[i][0] == '-') {
    if (i + 1 >= argv.size()) return false;
    if (argv[i] == "-e") {
      if (!displayScript(argv[i + 1])) return false;
      script = true;
    } else if (argv[i] == "-s") {
      const std::string& f = argv[i + 1];
      if (f.empty() || f.find_first_not_of("hseo") != std::string::npos) return false;
    } else {
      return false;
    }
    i += 2;
  }
  if (!script) return false;
  // The rest are the script's arguments; a "-e" among them still names a script.
  for (; i < argv.size(); ++i) {
    if (argv[i] != "-e") continue;
    if (i + 1 >= argv.size() || !displayScript(argv[i + 1])) return false;
  }
  return true;
}

std::optional<std::string> execAllowed(const std::vector<std::string>& allow,
                                       const std::vector<std::string>& argv) {
  if (argv.empty()) return "empty command";
  for (const std::string& a : argv) {
    if (a.find('\0') != std::string::npos) return "command line contains a NUL byte";
  }
  std::string program = baseName(argv[0]);
  if (std::find(allow.begin(), allow.end(), program) == allow.end()) {
    return fmt::format("{} is not in this machine's exec allowlist ({})", base::Quote(program),
                       joinList(allow, ", "));
  }
  if (program == "xcrun" && (argv.size() < 2 || argv[1] != "simctl")) {
    return "xcrun is limited to simctl";
  }
  if (program == "osascript" && !osascriptDisplayOnly(argv)) return kOsascriptRefusal;
  return std::nullopt;
}

void streamOps::goPeerTask(Engine& e, std::function<void()> fn) { e.ptasks_.Go(std::move(fn)); }

void streamOps::serveExec(const std::shared_ptr<peer>& p, const std::shared_ptr<execStream>& s,
                          const wire::ExecRequest& req) {
  Engine& e = *p->engine();
  peerStreams& ps = p->streams();
  auto finish = [&](std::optional<wire::ExecData> last) {
    if (last) (void)p->sendHot(transport::Kind::kExecData, *last);
    {
      std::lock_guard lock(ps.emu);
      auto it = ps.execIn.find(s->id);
      if (it != ps.execIn.end() && it->second == s) ps.execIn.erase(it);
    }
    s->close();
  };

  std::vector<std::string> argv(req.argv().begin(), req.argv().end());
  std::optional<std::string> refusal = execAllowed(e.execAllow(), argv);
  if (!refusal && req.cwd().find('\0') != std::string::npos) {
    refusal = "working directory contains a NUL byte";
  }
  if (refusal) {
    finish(finalData(s->id, 126, *refusal));
    return;
  }

  auto [limit, cancel] = base::WithTimeout(e.ctx_, e.ExecLimits.run);
  bool ended;
  {
    std::lock_guard lock(ps.emu);
    s->cancel = cancel;
    ended = ps.execClosed;
  }
  if (ended) {
    // The session ended before the command started: nothing is run.
    cancel();
    finish(std::nullopt);
    return;
  }

  auto c = std::make_shared<servedCmd>();
  auto program = lookProgram(e, baseName(argv[0]));
  if (program.ok()) {
    base::Command cmd;
    cmd.program = *program;
    cmd.args.assign(argv.begin() + 1, argv.end());
    if (!req.cwd().empty() && isDir(req.cwd())) cmd.dir = req.cwd();
    cmd.in = cmd.out = cmd.err = base::Stdio::kPipe;
    cmd.new_group = true;
    auto started = base::Process::Start(cmd);
    if (started.ok()) {
      c->proc = std::move(*started);
    } else {
      program = started.error();
    }
  }
  if (!program.ok() || !c->wake.ok()) {
    std::string text =
        program.ok() ? "pipe: cannot make a wake descriptor" : program.error().message();
    cancel();
    finish(finalData(s->id, 127, text));
    return;
  }
  c->pid = c->proc->pid();
  setNonBlocking(c->proc->stdin_fd());
  setNonBlocking(c->proc->stdout_fd());
  setNonBlocking(c->proc->stderr_fd());
  e.log().Info("ran command for peer", {{"peer", p->id()}, {"argv", base::FormatList(argv)}});
  base::Context::Registration onLimit = limit.OnDone([c] { c->kill(); });

  // Standard input: written until its end, the limit, the stream's close or a failed
  // write; the queue is drained afterwards so the hot-lane reader never waits for it.
  goPeerTask(e, [c, s, limit = limit] {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    for (;;) {
      auto m = s->data.Recv(limit);
      if (!m.ok()) break;
      if (!m->data().empty() && !writeAll(c->proc->stdin_fd(), m->data(), c->wake.fd())) break;
      if (m->eof()) break;
    }
    c->proc->CloseStdin();
    while (s->data.Recv(base::Context::Background()).ok()) {
    }
  });

  {
    base::TaskGroup outputs;
    outputs.Go([&] { pumpOutput(p, c, c->proc->stdout_fd(), s->id, 1); });
    outputs.Go([&] { pumpOutput(p, c, c->proc->stderr_fd(), s->id, 2); });
    outputs.Wait();
  }
  // The child's end, without reaping it yet: until then its group id stays reserved.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(c->pid), &info, WEXITED | WNOWAIT) != 0 &&
         errno == EINTR) {
  }
  bool killed;
  {
    std::lock_guard lock(c->mu);
    c->reaped = true;
    killed = c->killed;
  }
  c->wake.Wake();
  auto status = c->proc->Wait(base::Context::Background());
  onLimit.Reset();
  int32_t code;
  if (!status.ok()) {
    code = 1;
  } else if (killed || status->signal != 0) {
    code = -1;
  } else {
    code = status->code;
  }
  cancel();
  finish(finalData(s->id, code, ""));
}

void peer::onExecRequest(const wire::ExecRequest& req) {
  auto s = std::make_shared<execStream>(req.id());
  bool taken = false;
  {
    std::lock_guard lock(streams_->emu);
    if (streams_->execClosed) return;
    auto [it, added] = streams_->execIn.emplace(req.id(), s);
    taken = !added;
  }
  auto self = shared_from_this();
  if (taken) {
    // A live stream keeps its id; the new request is refused.
    streamOps::goPeerTask(*e_, [self, id = req.id()] {
      (void)self->sendHot(transport::Kind::kExecData,
                          finalData(id, 126, fmt::format("request id {} is already in use", id)));
    });
    return;
  }
  streamOps::goPeerTask(*e_, [self, s, req] { streamOps::serveExec(self, s, req); });
}

void peer::onExecData(const wire::ExecData& d) {
  std::shared_ptr<execStream> s;
  {
    std::lock_guard lock(streams_->emu);
    auto& table = d.from_server() ? streams_->execOut : streams_->execIn;
    auto it = table.find(d.id());
    if (it == table.end()) return;
    s = it->second;
  }
  (void)s->data.Send(ctx(), d);
}

void peer::closeStreams() {
  std::vector<std::shared_ptr<execStream>> execs;
  std::vector<std::function<void()>> cancels;
  {
    std::lock_guard lock(streams_->emu);
    streams_->execClosed = true;
    for (auto& [id, s] : streams_->execIn) {
      if (s->cancel) cancels.push_back(s->cancel);
      execs.push_back(s);
    }
    for (auto& [id, s] : streams_->execOut) execs.push_back(s);
    streams_->execIn.clear();
    streams_->execOut.clear();
  }
  for (auto& c : cancels) c();
  for (auto& s : execs) s->close();

  closeTables(streams_->fwmu, streams_->fwdClosed, streams_->fwdOut, streams_->fwdIn);
  closeTables(streams_->gmu, streams_->gitClosed, streams_->gstreams, streams_->gserve);
}

void peer::replaceInfo(wire::PeerInfo pi) {
  std::atomic_store(&info_, std::make_shared<const wire::PeerInfo>(std::move(pi)));
}

std::shared_ptr<peerStreams> newPeerStreams() { return std::make_shared<peerStreams>(); }

const std::vector<std::string>& Engine::execAllow() const {
  return cfg_.ExecAllow ? *cfg_.ExecAllow : DefaultExecAllow();
}

const std::vector<uint32_t>& Engine::forwardAllow() const {
  return cfg_.ForwardAllow ? *cfg_.ForwardAllow : DefaultForwardAllow();
}

bool Engine::hasDisplay() const {
  if (cfg_.HasDisplay) return *cfg_.HasDisplay;
  const char* ssh = std::getenv("SSH_CONNECTION");
  return ssh == nullptr || *ssh == '\0';
}

wire::PeerInfo Engine::localInfo() const {
  wire::PeerInfo info;
#ifdef __APPLE__
  info.set_os("darwin");
#else
  info.set_os("linux");
#endif
  char host[256] = {};
  if (::gethostname(host, sizeof(host) - 1) == 0) info.set_hostname(host);
  info.set_has_display(hasDisplay());
  for (const std::string& c : execAllow()) info.add_exec_allow(c);
  for (uint32_t port : forwardAllow()) info.add_forward_allow(port);
  return info;
}

wire::PeerInfo localPeerInfo(const Engine& e) { return e.localInfo(); }

std::optional<PeerInfoView> Engine::PeerInfoFor(std::string_view peerID) const {
  std::shared_lock lock(pmu_);
  auto it = peers_.find(peerID);
  if (it == peers_.end()) return std::nullopt;
  PeerInfoView v;
  v.info = it->second->info();
  v.connectedAt = it->second->connectedAt();
  v.has = v.info != nullptr;
  return v;
}

std::optional<std::string> Engine::DisplayPeer() const {
  std::optional<std::string> last;
  for (const auto& p : peerList()) {
    if (p->role() != "zuri") continue;
    auto info = p->info();
    if (info && info->has_display()) return p->id();
    last = p->id();
  }
  return last;
}

std::optional<std::chrono::system_clock::time_point> Engine::LastSeen(std::string_view peerID) {
  auto v = db_->GetMeta(fmt::format("lastseen:{}", peerID));
  if (!v) return std::nullopt;
  return base::ParseRFC3339(*v);
}

ExecResult Engine::ExecOnPeerStream(const base::Context& ctx, std::string_view peerID,
                                    std::vector<std::string> argv, std::string cwd, ExecStdin in,
                                    ExecOutput out, base::Duration syncTimeout) {
  syncTimeout = clampSyncTimeout(syncTimeout);
  std::shared_ptr<peer> p;
  {
    std::shared_lock lock(pmu_);
    auto it = peers_.find(peerID);
    if (it != peers_.end()) p = it->second;
  }
  ExecResult res;
  if (!p) {
    res.err = kOffline;
    return res;
  }

  std::set<std::string> flush;
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (a.empty() || a[0] != '/') continue;
    std::optional<RootMatch> m = RootForAbsPath(a);
    if (!m && cfg_.TestAllowPathMismatch) {
      std::string clean = CleanPath(a);
      for (const auto& [id, r] : roots_) {
        std::string needle = "/" + baseName(CleanPath(r->cfg().Path)) + "/";
        size_t at = clean.rfind(needle);
        if (at == std::string::npos) continue;
        m = RootMatch{r, clean.substr(at + needle.size())};
        break;
      }
    }
    if (m) {
      flush.insert(m->r->ID());
      if (m->rel != ".") Nudge(m->r->ID(), {m->rel});
    } else if (cfg_.TestAllowPathMismatch) {
      for (const auto& [id, r] : roots_) flush.insert(id);
    }
  }
  std::atomic<bool> stale = false;
  {
    base::TaskGroup flushes;
    for (const std::string& id : flush) {
      flushes.Go([&, id] {
        base::Error err = ExecLimits.flush ? ExecLimits.flush(ctx, id, syncTimeout)
                                           : Flush(ctx, id, syncTimeout).err;
        if (base::Is(err, kWaitTimeout)) stale = true;
      });
    }
    flushes.Wait();
  }

  const uint64_t id = p->nextReq();
  auto s = std::make_shared<execStream>(id);
  peerStreams& ps = p->streams();
  auto remove = [&] {
    {
      std::lock_guard lock(ps.emu);
      auto it = ps.execOut.find(id);
      if (it != ps.execOut.end() && it->second == s) ps.execOut.erase(it);
    }
    s->close();
  };
  {
    std::lock_guard lock(ps.emu);
    if (ps.execClosed) {
      res.err = kOffline;
      return res;
    }
    ps.execOut[id] = s;
  }
  wire::ExecRequest req;
  req.set_id(id);
  for (const std::string& a : argv) req.add_argv(a);
  req.set_cwd(cwd);
  if (p->sendHot(transport::Kind::kExecRequest, req)) {
    remove();
    res.err = kOffline;
    return res;
  }

  ptasks_.Go([p, s, in = std::move(in)] {
    if (in) {
      std::string buf(kExecChunk, '\0');
      for (;;) {
        if (s->done.done()) return;
        auto n = in(buf.data(), buf.size());
        if (!n.ok() || *n == 0) break;
        wire::ExecData d;
        d.set_id(s->id);
        d.set_data(buf.data(), *n);
        if (s->done.done() || p->sendHot(transport::Kind::kExecData, d)) return;
      }
    }
    if (s->done.done()) return;
    wire::ExecData d;
    d.set_id(s->id);
    d.set_eof(true);
    (void)p->sendHot(transport::Kind::kExecData, d);
  });

  for (;;) {
    auto m = s->data.Recv(ctx);
    if (!m.ok()) {
      if (!base::Is(m.error(), base::kChannelClosed)) {
        wire::ExecData d;
        d.set_id(id);
        d.set_eof(true);
        (void)p->sendHot(transport::Kind::kExecData, d);
        remove();
        res.err = kWaitTimeout;
        return res;
      }
      remove();
      res.err = kOffline;
      return res;
    }
    if (!m->data().empty() && out) out(m->stream(), m->data());
    if (m->eof()) {
      res.exitCode = m->exit_code();
      res.errorText = m->error();
      break;
    }
  }
  remove();
  if (stale) res.err = kStaleCopy;
  return res;
}

}  // namespace velbrook::engine
