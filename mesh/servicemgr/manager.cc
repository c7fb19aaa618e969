#include "mesh/servicemgr/manager.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <variant>

#include "base/fs.h"
#include "base/json.h"
#include "mesh/shared/xpc/xpc.h"

namespace mesh::servicemgr {

namespace {

using base::Clock;
using base::Json;

// EX_CONFIG: what launchd records for a program it could not spawn.
constexpr int kSpawnFailedCode = 78;
// A control connection that sends no whole request in this time is closed.
constexpr auto kRequestDeadline = std::chrono::seconds(10);

// A clean environment for the jobs, as launchd gives its daemons, with the check-in.
const std::vector<std::string> kJobEnvironment = {
    "PATH=/usr/bin:/bin:/usr/sbin:/sbin",
    std::string(xpc::kListenFdVariable) + "=3",
};

Json Ok() { return Json::object(); }

Json Fail(int64_t code, std::string description) {
  return ErrorReply(MakeError(code, std::move(description)));
}

}  // namespace

base::Result<std::unique_ptr<Manager>> Manager::Open(ManagerOptions opts) {
  const std::string& dir = opts.registry_dir;
  if (base::Error e = base::MakeDirs(dir)) return base::Wrap(e, "registry");
  if (::chmod(dir.c_str(), 0700) != 0) return base::ErrnoError("registry " + dir, errno);
  std::string lock_path = dir + "/lock";
  int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0) return base::ErrnoError("lock " + lock_path, errno);
  if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(lock);
    if (err == EWOULDBLOCK) return base::Errorf("another service manager uses {}", dir);
    return base::ErrnoError("lock " + lock_path, err);
  }
  // Holding the lock, a socket file left behind is a dead daemon's.
  ::unlink(opts.socket_path.c_str());
  auto control = base::ListenUnixFd(opts.socket_path, 0666);
  if (!control.ok()) {
    ::close(lock);
    return control.error();
  }
  std::unique_ptr<Manager> m(new Manager(std::move(opts), lock, *control));
  if (base::Error e = m->Load()) return e;
  return m;
}

Manager::Manager(ManagerOptions opts, int lock_fd, int control_fd)
    : opts_(std::move(opts)), lock_fd_(lock_fd), control_fd_(control_fd) {}

Manager::~Manager() {
  for (auto& [id, c] : conns_) ::close(c.fd);
  // Every process gets its SIGTERM first, then the grace is shared.
  std::vector<base::Process*> procs;
  for (auto& [label, job] : jobs_) {
    Unbind(job);
    if (job.proc) procs.push_back(job.proc.get());
  }
  for (auto& s : stopping_) procs.push_back(s.proc.get());
  for (base::Process* p : procs) p->Signal(SIGTERM);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), opts_.kill_grace);
  for (base::Process* p : procs) {
    // Killed and reaped when the grace has passed.
    [[maybe_unused]] auto st = p->Wait(ctx);
  }
  cancel();
  ::close(control_fd_);
  ::unlink(opts_.socket_path.c_str());
  ::close(lock_fd_);
}

void Manager::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  wake_.Wake();
}

// --- registry ---

base::Error Manager::Load() {
  std::string path = opts_.registry_dir + "/registry.json";
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {};
  VB_ASSIGN_OR_RETURN(std::string text, base::ReadFile(path));
  auto doc = base::ParseJson(text);
  if (!doc.ok()) return base::Wrap(doc.error(), path);
  try {
    for (const Json& a : (*doc)["approvals"]) {
      approvals_.emplace(a.at(0).get<std::string>(), a.at(1).get<std::string>());
    }
    for (const Json& j : (*doc)["jobs"]) {
      Job job;
      job.desc.label = j.at("label").get<std::string>();
      job.desc.bundle = j.at("bundle").get<std::string>();
      job.desc.path = j.at("path").get<std::string>();
      job.desc.program = j.at("program").get<std::string>();
      job.desc.mach_services = j.at("mach_services").get<std::vector<std::string>>();
      job.approved = j.at("approved").get<bool>();
      if (!ValidName(job.desc.label) ||
          !std::all_of(job.desc.mach_services.begin(), job.desc.mach_services.end(), ValidName)) {
        return base::Errorf("{}: invalid job {}", path, job.desc.label);
      }
      std::string label = job.desc.label;
      auto [it, fresh] = jobs_.emplace(label, std::move(job));
      if (it->second.approved) {
        if (base::Error e = Bind(it->second)) {
          opts_.log.Error("job sockets not bound", {{"label", label}, {"err", e}});
        }
      }
    }
  } catch (const std::exception& e) {
    return base::Errorf("{}: {}", path, e.what());
  }
  return {};
}

void Manager::Save() {
  Json jobs = Json::array();
  for (const auto& [label, job] : jobs_) {
    jobs.push_back({{"label", label},
                    {"bundle", job.desc.bundle},
                    {"path", job.desc.path},
                    {"program", job.desc.program},
                    {"mach_services", job.desc.mach_services},
                    {"approved", job.approved}});
  }
  Json approvals = Json::array();
  for (const auto& [label, bundle] : approvals_) approvals.push_back({label, bundle});
  Json doc = {{"jobs", jobs}, {"approvals", approvals}};
  if (base::Error e = base::ReplaceFile(opts_.registry_dir + "/registry.json",
                                        base::WriteJson(doc, 2) + "\n", 0600)) {
    opts_.log.Error("registry not saved", {{"err", e}});
  }
}

// --- service sockets ---

base::Error Manager::Bind(Job& job) {
  std::vector<int> fds;
  for (const std::string& service : job.desc.mach_services) {
    std::string path = opts_.service_dir + "/" + service + ".sock";
    ::unlink(path.c_str());
    auto fd = base::ListenUnixFd(path, 0666);
    if (!fd.ok()) {
      for (int f : fds) ::close(f);
      return fd.error();
    }
    fds.push_back(*fd);
  }
  job.listeners = std::move(fds);
  return {};
}

void Manager::Unbind(Job& job) {
  for (size_t i = 0; i < job.listeners.size(); ++i) {
    ::close(job.listeners[i]);
    ::unlink((opts_.service_dir + "/" + job.desc.mach_services[i] + ".sock").c_str());
  }
  job.listeners.clear();
}

// --- jobs ---

void Manager::WantStart(Job& job, Clock::time_point now) {
  if (job.last_start && now < *job.last_start + opts_.restart_interval) {
    job.start_at = *job.last_start + opts_.restart_interval;
    return;
  }
  Spawn(job);
}

void Manager::Spawn(Job& job) {
  job.start_at.reset();
  job.last_start = Clock::now();
  base::Error err = xpc::CheckTrustedPath(job.desc.program);
  if (!err) {
    base::Command cmd;
    cmd.program = job.desc.program;
    cmd.env = kJobEnvironment;
    cmd.inherit_env = false;
    cmd.dir.assign(1, '/');  // (a literal trips a false -Wrestrict of GCC 12)
    cmd.new_session = true;
    cmd.in = base::Stdio::kNull;
    cmd.pass_fds = job.listeners;
    auto p = base::Process::Start(cmd);
    if (p.ok()) {
      job.proc = std::move(*p);
      job.spawn_failed = false;
      opts_.log.Info("job started", {{"label", job.desc.label}, {"pid", job.proc->pid()}});
      return;
    }
    err = p.error();
  }
  job.spawn_failed = true;
  job.last_exit = base::ExitStatus{kSpawnFailedCode, 0};
  opts_.log.Error("job spawn failed", {{"label", job.desc.label}, {"err", err}});
  // The connections that asked for it end at once instead of waiting for nothing.
  for (int listener : job.listeners) {
    int fd;
    while ((fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0) ::close(fd);
  }
}

void Manager::Reap(Job& job) {
  auto st = job.proc->TryWait();
  if (st.ok() && !*st) return;
  job.last_exit = st.ok() ? **st : base::ExitStatus{};
  opts_.log.Info("job exited", {{"label", job.desc.label},
                                {"status", st.ok() ? (*st)->String() : st.error().message()}});
  job.proc.reset();
}

void Manager::ReapStopping(std::list<Stopping>::iterator it) {
  auto st = it->proc->TryWait();
  if (st.ok() && !*st) return;
  const base::Process* gone = it->proc.get();
  std::vector<int> done;
  for (auto& [id, c] : conns_) {
    if (c.waiting_for == gone) done.push_back(id);
  }
  opts_.log.Info("unregistered job ended", {{"label", it->label}});
  stopping_.erase(it);
  for (int id : done) Reply(id, Ok());
}

// --- control connections ---

void Manager::Accept() {
  for (;;) {
    int fd = ::accept4(control_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    Conn c;
    c.fd = fd;
    c.deadline = Clock::now() + kRequestDeadline;
    // Who is calling is read now, while the pidfd holds that process.
    auto peer = xpc::PeerProcess(fd);
    if (peer.ok() && !xpc::PeerGone(*peer)) c.peer = std::move(*peer);
    conns_.emplace(next_conn_++, std::move(c));
  }
}

void Manager::ReadConn(int id) {
  Conn& c = conns_.at(id);
  char buf[4096];
  ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n <= 0 || c.waiting_for != nullptr) {
    // Gone, or talking while it waits: either way the connection ends.
    ::close(c.fd);
    conns_.erase(id);
    return;
  }
  c.in.append(buf, static_cast<size_t>(n));
  size_t nl = c.in.find('\n');
  if (nl == std::string::npos) {
    if (c.in.size() > kMaxLine) {
      ::close(c.fd);
      conns_.erase(id);
    }
    return;
  }
  auto request = base::ParseJson(std::string_view(c.in).substr(0, nl));
  c.in.clear();
  c.deadline = Clock::time_point{};
  Json reply = request.ok() ? Handle(id, *request) : Fail(kInternalFailure, "malformed request");
  if (!reply.is_null()) Reply(id, reply);
}

void Manager::Reply(int id, const Json& reply) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  std::string line = base::WriteJson(reply) + "\n";
  // Replies are small: one send fits the socket buffer, or the peer is not reading.
  [[maybe_unused]] ssize_t n = ::send(it->second.fd, line.data(), line.size(), MSG_NOSIGNAL);
  ::close(it->second.fd);
  conns_.erase(it);
}

Json Manager::Handle(int id, const Json& request) {
  Conn& c = conns_.at(id);
  if (!request.is_object() || !request.contains("op") || !request["op"].is_string()) {
    return Fail(kInternalFailure, "malformed request");
  }
  auto text = [&](const char* key) {
    auto it = request.find(key);
    return it != request.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string op = request["op"].get<std::string>();
  if (op == "status") return Status(c, text("name"));
  if (op == "register") return Register(c, text("name"));
  if (op == "unregister" || op == "unregister_async") {
    auto r = Unregister(c, text("name"));
    if (auto* reply = std::get_if<Json>(&r)) return *reply;
    const base::Process* stopping = std::get<const base::Process*>(r);
    if (op == "unregister" || stopping == nullptr) return Ok();
    c.waiting_for = stopping;
    c.deadline = Clock::now() + opts_.async_unregister_wait;
    return nullptr;
  }
  if (op == "approve") return Approve(c, text("label"));
  if (op == "print") return Print(text("label"));
  if (op == "open_approval_settings") return OpenApprovalSettings(c);
  return Fail(kInternalFailure, "unknown operation " + op);
}

DescriptionResult Manager::CallerDescription(const Conn& c, const std::string& name) {
  DescriptionResult r;
  if (!c.peer) {
    r.error = MakeError(kJobPlistNotFound, "the calling process could not be identified");
    return r;
  }
  // The bundle comes from the program the caller runs, never from the request.
  auto bundle = BundleOfExecutable(c.peer->executable);
  if (!bundle.ok()) {
    r.error = MakeError(kJobPlistNotFound, bundle.error().message());
    return r;
  }
  return ReadDescription(*bundle, name);
}

Json Manager::Status(const Conn& c, const std::string& name) {
  auto d = CallerDescription(c, name);
  ServiceStatus status = ServiceStatus::kNotFound;
  if (d.description) {
    auto it = jobs_.find(d.description->label);
    status = it == jobs_.end()     ? ServiceStatus::kNotRegistered
             : it->second.approved ? ServiceStatus::kEnabled
                                   : ServiceStatus::kRequiresApproval;
  }
  return {{"status", StatusName(status)}};
}

Json Manager::Register(const Conn& c, const std::string& name) {
  auto d = CallerDescription(c, name);
  if (!d.description) return ErrorReply(d.error);
  Description& desc = *d.description;
  if (auto e = CheckRegistrable(desc)) return ErrorReply(*e);
  const std::string label = desc.label;
  if (std::any_of(stopping_.begin(), stopping_.end(),
                  [&](const Stopping& s) { return s.label == label; })) {
    return Fail(kRegistrationPending, label + ": the removed job is still stopping");
  }
  bool root = c.peer->uid == 0;
  auto it = jobs_.find(label);
  if (it != jobs_.end()) {
    Job& job = it->second;
    if (job.desc.bundle != desc.bundle || job.desc.path != desc.path) {
      return Fail(kAlreadyRegistered, label + ": registered from " + job.desc.bundle);
    }
    if (job.approved || !root) return Ok();
    if (base::Error e = Bind(job)) return Fail(kInternalFailure, e.message());
    job.approved = true;
    approvals_.emplace(label, desc.bundle);
    Save();
    return Ok();
  }
  Job job;
  job.approved = opts_.auto_approve || root || approvals_.count({label, desc.bundle}) != 0;
  job.desc = std::move(desc);
  // Bound before the reply, so a client's first call waits in the backlog.
  if (job.approved) {
    if (base::Error e = Bind(job)) return Fail(kInternalFailure, e.message());
    approvals_.emplace(label, job.desc.bundle);
  }
  opts_.log.Info("job registered", {{"label", label},
                                    {"bundle", job.desc.bundle},
                                    {"uid", c.peer->uid},
                                    {"approved", job.approved}});
  jobs_.emplace(label, std::move(job));
  Save();
  return Ok();
}

std::variant<Json, const base::Process*> Manager::Unregister(const Conn& c,
                                                             const std::string& name) {
  auto d = CallerDescription(c, name);
  if (!d.description) return ErrorReply(d.error);
  auto it = jobs_.find(d.description->label);
  if (it == jobs_.end()) return Fail(kJobNotFound, d.description->label + ": not registered");
  Job& job = it->second;
  Unbind(job);
  const base::Process* stopping = nullptr;
  if (job.proc) {
    job.proc->Signal(SIGTERM);
    stopping = job.proc.get();
    stopping_.push_back({job.desc.label, std::move(job.proc), Clock::now() + opts_.kill_grace});
  }
  opts_.log.Info("job unregistered",
                 {{"label", job.desc.label}, {"stopping", stopping != nullptr}});
  jobs_.erase(it);
  Save();
  return stopping;
}

Json Manager::Approve(const Conn& c, const std::string& label) {
  if (!c.peer || c.peer->uid != 0) return Fail(kAuthorizationFailure, "approve: root only");
  auto it = jobs_.find(label);
  if (it == jobs_.end()) return Fail(kJobNotFound, label + ": not registered");
  Job& job = it->second;
  if (job.approved) return Ok();
  if (base::Error e = Bind(job)) return Fail(kInternalFailure, e.message());
  job.approved = true;
  approvals_.emplace(label, job.desc.bundle);
  opts_.log.Info("job approved", {{"label", label}, {"bundle", job.desc.bundle}});
  Save();
  return Ok();
}

Json Manager::Print(const std::string& label) {
  auto it = jobs_.find(label);
  if (it == jobs_.end()) return Fail(kJobNotFound, label + ": not registered");
  const Job& job = it->second;
  JobInfo info;
  info.label = label;
  info.path = job.desc.path;
  info.program = job.desc.program;
  info.running = job.proc != nullptr;
  info.pid = job.proc ? job.proc->pid() : 0;
  info.spawn_failed = job.spawn_failed;
  if (job.last_exit) {
    if (job.last_exit->signal != 0) {
      info.last_signal = job.last_exit->signal;
    } else {
      info.last_exit_code = job.last_exit->code;
    }
  }
  return {{"job", ToJson(info)}};
}

Json Manager::OpenApprovalSettings(const Conn& c) {
  std::vector<std::string> waiting;
  for (const auto& [label, job] : jobs_) {
    if (!job.approved) waiting.push_back(label);
  }
  // There is no Login Items page here: root approves with velbrook-launchctl.
  opts_.log.Info("approval requested: run velbrook-launchctl approve <label> as root",
                 {{"uid", c.peer ? static_cast<int64_t>(c.peer->uid) : -1},
                  {"waiting", base::FormatList(waiting)}});
  return Ok();
}

// --- the loop ---

void Manager::Run() {
  enum class Kind { kWake, kControl, kConn, kListener, kJob, kStopping };
  struct Entry {
    Kind kind;
    std::string label = {};  // kListener, kJob
    int id = 0;              // kConn
    std::list<Stopping>::iterator stop = {};
  };
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
    }
    std::vector<pollfd> fds;
    std::vector<Entry> what;
    auto add = [&](int fd, Entry e) {
      fds.push_back({fd, POLLIN, 0});
      what.push_back(std::move(e));
    };
    std::optional<Clock::time_point> next;
    auto due = [&](Clock::time_point t) {
      if (!next || t < *next) next = t;
    };
    bool blind = false;  // a process without a pidfd is looked at every so often
    add(wake_.fd(), {Kind::kWake});
    add(control_fd_, {Kind::kControl});
    for (auto& [id, c] : conns_) {
      add(c.fd, {Kind::kConn, "", id});
      if (c.deadline != Clock::time_point{}) due(c.deadline);
    }
    for (auto& [label, job] : jobs_) {
      if (job.proc) {
        if (job.proc->pidfd() < 0) blind = true;
        add(job.proc->pidfd(), {Kind::kJob, label});
      } else if (job.start_at) {
        due(*job.start_at);
      } else {
        for (int fd : job.listeners) add(fd, {Kind::kListener, label});
      }
    }
    for (auto it = stopping_.begin(); it != stopping_.end(); ++it) {
      if (it->proc->pidfd() < 0) blind = true;
      add(it->proc->pidfd(), {Kind::kStopping, "", 0, it});
      if (!it->killed) due(it->kill_at);
    }
    int timeout = -1;
    if (next) {
      auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now());
      timeout = static_cast<int>(std::clamp<int64_t>(wait.count(), 0, 60000));
    }
    if (blind && (timeout < 0 || timeout > 100)) timeout = 100;
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
      opts_.log.Error("poll failed", {{"err", base::ErrnoText(errno)}});
      return;
    }
    auto now = Clock::now();
    std::set<std::string> started;
    for (size_t i = 0; i < fds.size(); ++i) {
      const Entry& e = what[i];
      bool ready =
          fds[i].revents != 0 || (blind && (e.kind == Kind::kJob || e.kind == Kind::kStopping));
      if (!ready) continue;
      switch (e.kind) {
        case Kind::kWake:
          wake_.Drain();
          break;
        case Kind::kControl:
          Accept();
          break;
        case Kind::kConn:
          if (conns_.count(e.id)) ReadConn(e.id);
          break;
        case Kind::kListener: {
          auto it = jobs_.find(e.label);
          if (it != jobs_.end() && !it->second.proc && !it->second.start_at &&
              started.insert(e.label).second) {
            WantStart(it->second, now);
          }
          break;
        }
        case Kind::kJob: {
          auto it = jobs_.find(e.label);
          if (it != jobs_.end() && it->second.proc) Reap(it->second);
          break;
        }
        case Kind::kStopping:
          // Entries of this round stay valid: only ReapStopping erases, once each.
          ReapStopping(e.stop);
          break;
      }
    }
    // Time-outs.
    now = Clock::now();
    for (auto& [label, job] : jobs_) {
      if (!job.proc && job.start_at && *job.start_at <= now) Spawn(job);
    }
    for (auto& s : stopping_) {
      if (!s.killed && s.kill_at <= now) {
        s.proc->Signal(SIGKILL);
        s.killed = true;
      }
    }
    std::vector<int> expired, finished;
    for (auto& [id, c] : conns_) {
      if (c.deadline == Clock::time_point{} || c.deadline > now) continue;
      (c.waiting_for != nullptr ? finished : expired).push_back(id);
    }
    for (int id : expired) {
      ::close(conns_.at(id).fd);
      conns_.erase(id);
    }
    // The process is still stopping: the asynchronous unregister completes anyway.
    for (int id : finished) Reply(id, Ok());
  }
}

}  // namespace mesh::servicemgr
