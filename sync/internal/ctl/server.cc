#include "sync/internal/ctl/server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "base/channel.h"
#include "base/format.h"
#include "sync/internal/ctl/client.h"
#include "sync/internal/engine/errors.h"
#include "sync/internal/engine/paths.h"

namespace velbrook::ctl {

namespace {

void WriteLine(base::Conn& c, std::string line) {
  line.push_back('\n');
  (void)c.WriteAll(line);  // a client that left is not an error of ours
}

// Makes the folders missing on the way to dir, each with mode 0700; a folder that exists
// keeps its mode (it may be /tmp or a home folder that others need).
base::Error MakeMissingDirs(const std::filesystem::path& dir) {
  std::filesystem::path at;
  for (const auto& part : dir) {
    at /= part;
    if (::mkdir(at.c_str(), 0700) == 0) {
      if (::chmod(at.c_str(), 0700) != 0)
        return base::ErrnoError(fmt::format("chmod {}", at.string()), errno);
    } else if (errno != EEXIST) {
      return base::ErrnoError(fmt::format("mkdir {}", at.string()), errno);
    }
  }
  return base::Error();
}

// Refuses a folder in which other users may create, remove or rename entries: they could
// put their own socket or redirect file in the daemon's place.
base::Error CheckSocketDir(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0)
    return base::ErrnoError(fmt::format("socket folder {}", dir), errno);
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
    return base::Errorf(
        "socket folder {} is writable by other users (mode {:04o}); make it private or set its "
        "sticky bit",
        dir, st.st_mode & 07777);
  }
  return base::Error();
}

std::string FolderOf(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  return dir.empty() ? "." : dir;
}

}  // namespace

base::Error Server::Start(const base::Context& ctx) {
  std::filesystem::path dir = std::filesystem::path(Path).parent_path();
  if (!dir.empty()) VB_RETURN_IF_ERROR(MakeMissingDirs(dir));
  listenPath_ = engine::ShortSocketPath(Path, "ctl");
  for (const std::string& p : {Path, listenPath_}) VB_RETURN_IF_ERROR(CheckSocketDir(FolderOf(p)));
  redirectPath_ = Path + ".path";
  ::unlink(listenPath_.c_str());
  ::unlink(redirectPath_.c_str());

  VB_ASSIGN_OR_RETURN(int fd, base::ListenUnixFd(listenPath_, mode_));
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    base::Error e = base::ErrnoError("eventfd", errno);
    ::close(fd);
    ::unlink(listenPath_.c_str());
    return e;
  }
  if (listenPath_ != Path) {
    std::string tmp = redirectPath_ + ".tmp";
    {
      std::ofstream out(tmp, std::ios::trunc);
      out << listenPath_ << '\n';
    }
    ::chmod(tmp.c_str(), 0600);
    if (std::rename(tmp.c_str(), redirectPath_.c_str()) != 0) ::unlink(tmp.c_str());
  }

  {
    std::lock_guard lock(mu_);
    lfd_ = fd;
    wakeFd_ = wake;
    listening_ = true;
  }
  std::tie(ctx_, cancel_) = base::WithCancel(ctx);
  onDone_ = ctx_.OnDone([this] { closeListener(); });
  tasks_.Go([this] { acceptLoop(); });
  return base::Error();
}

void Server::closeListener() {
  std::lock_guard lock(mu_);
  if (!listening_) return;
  listening_ = false;
  ::unlink(listenPath_.c_str());
  ::unlink(redirectPath_.c_str());
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

void Server::Stop() {
  if (stopped_.exchange(true)) return;
  if (cancel_) cancel_();  // ends barrier waits and runs closeListener
  onDone_.Reset();
  closeListener();
  {
    std::lock_guard lock(mu_);
    for (const auto& c : conns_) c->Close();
  }
  tasks_.Wait();
  if (lfd_ >= 0) ::close(lfd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
  lfd_ = wakeFd_ = -1;
}

void Server::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{lfd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    int rc = ::poll(fds, 2, -1);
    if (rc < 0 && errno != EINTR) return;
    if (fds[1].revents != 0) return;
    if (rc <= 0 || fds[0].revents == 0) continue;
    int c = ::accept4(lfd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        ::usleep(10000);
      }
      continue;
    }
    if (!base::PeerIsSelfOrRoot(c)) {
      ::close(c);  // another user: no reply
      continue;
    }
    auto conn = base::Conn::Adopt(c, false);
    if (!conn.ok()) continue;  // Adopt closed it
    std::shared_ptr<base::Conn> sc = std::move(*conn);
    {
      std::lock_guard lock(mu_);
      if (stopped_) {
        sc->Close();
        return;
      }
      conns_.insert(sc);
    }
    tasks_.Go([this, sc] { handle(sc); });
  }
}

void Server::handle(std::shared_ptr<base::Conn> conn) {
  LineReader reader(*conn, kMaxRequestLine);
  for (;;) {
    auto line = reader.ReadLine();
    if (!line.ok()) {
      if (base::Is(line.error(), kLineTooLong)) {
        Response r;
        r.Error = fmt::format("bad request: {}", line.error().message());
        WriteLine(*conn, Encode(r));
      }
      break;
    }
    auto req = DecodeRequest(*line);
    if (!req.ok()) {
      Response r;
      r.Error = fmt::format("bad request: {}", req.error().message());
      WriteLine(*conn, Encode(r));
      continue;
    }
    if (req->Op == "zuri-run") {
      zuriRun(*conn, reader, *req);
      break;
    }
    WriteLine(*conn, Encode(dispatch(ctx_, *req)));
  }
  conn->Close();
  std::lock_guard lock(mu_);
  conns_.erase(conn);
}

void Server::zuriRun(base::Conn& conn, LineReader& reader, const Request& req) {
  const base::Duration limit = req.TimeoutMS < 1 ? base::Duration(std::chrono::seconds(600))
                                                 : base::Milliseconds(req.TimeoutMS);
  std::mutex wmu;  // one event line at a time
  auto write = [&](const ExecEvent& ev) {
    std::lock_guard lock(wmu);
    WriteLine(conn, Encode(ev));
  };
  ExecEvent exit;
  exit.Event = "exit";
  std::string peer = req.Peer.empty() ? E->DisplayPeer().value_or("") : req.Peer;
  if (peer.empty()) {
    exit.Result = "offline";
    exit.Message = offlineMessage(req.Argv);
    write(exit);
    return;
  }

  // The run's standard input: one chunk in flight, so a write waits for the run; an
  // empty chunk is the end. Closing the queue tells the writer that the run is over.
  struct input {
    base::Channel<std::string> ch{1};
    std::string pending;
    size_t at = 0;
    bool eof = false;
  };
  auto in = std::make_shared<input>();
  engine::ExecStdin source = [in](char* buf, size_t n) -> base::Result<size_t> {
    while (in->at == in->pending.size()) {
      if (in->eof) return size_t{0};
      auto chunk = in->ch.Recv(base::Context::Background());
      if (!chunk.ok() || chunk->empty()) {
        in->eof = true;
        return size_t{0};
      }
      in->pending = std::move(*chunk);
      in->at = 0;
    }
    size_t k = std::min(n, in->pending.size() - in->at);
    std::memcpy(buf, in->pending.data() + in->at, k);
    in->at += k;
    return k;
  };
  base::TaskGroup stdinTask;
  stdinTask.Go([&, in] {
    auto put = [&](const std::string& bytes) {
      return bytes.empty() || !in->ch.Send(base::Context::Background(), bytes);
    };
    auto end = [&] { (void)in->ch.Send(base::Context::Background(), std::string()); };
    if (!put(req.Stdin)) return;
    if (req.Eof) return end();
    for (;;) {
      auto line = reader.ReadLine();
      if (!line.ok()) return end();
      auto next = DecodeRequest(*line);
      if (!next.ok() || next->Op != "stdin") continue;
      if (!put(next->Stdin)) return;
      if (next->Eof) return end();
    }
  });

  auto [run, cancel] = base::WithTimeout(ctx_, limit);
  engine::ExecResult res = E->ExecOnPeerStream(
      run, peer, req.Argv, req.Cwd, source,
      [&](uint32_t stream, std::string_view data) {
        ExecEvent ev;
        ev.Event = "data";
        ev.Stream = stream;
        ev.Data = std::string(data);
        write(ev);
      },
      limit);
  in->ch.Close();
  if (!res.err || base::Is(res.err, engine::kStaleCopy)) {
    exit.Result = "ok";
    exit.Peer = peer;
    exit.ExitCode = res.exitCode;
    exit.Error = res.errorText;
    if (res.err) exit.Warning = res.err.message();
  } else if (base::Is(res.err, engine::kOffline)) {
    exit.Result = "offline";
    exit.Message = offlineMessage(req.Argv);
  } else if (base::Is(res.err, engine::kWaitTimeout)) {
    exit.Result = "timeout";
  } else {
    exit.Result = "error";
    exit.Error = res.err.message();
  }
  write(exit);
  cancel();
  // The input task may wait for a line from the client; the connection ends here.
  conn.Close();
  stdinTask.Wait();
}

std::vector<std::string> Server::knownEdges() const {
  std::vector<std::string> out = E->Peers();
  std::string known = E->db().GetMeta("known_edges").value_or("");
  size_t start = 0;
  while (start <= known.size()) {
    size_t comma = known.find(',', start);
    if (comma == std::string::npos) comma = known.size();
    if (comma > start) out.push_back(known.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

std::string LocalClock(std::string_view rfc3339) {
  auto when = base::ParseRFC3339(rfc3339);
  if (!when) return "";
  std::time_t t = std::chrono::system_clock::to_time_t(*when);
  std::tm local;
  localtime_r(&t, &local);
  return fmt::format("{:02}:{:02}", local.tm_hour, local.tm_min);
}

std::string Server::offlineMessage(const std::vector<std::string>& argv) const {
  std::string text = "no laptop is connected";
  for (const std::string& id : knownEdges()) {
    std::string clock = LocalClock(E->db().GetMeta("lastseen:" + id).value_or(""));
    if (clock.empty()) continue;
    text = fmt::format("the laptop ({}) has been offline since {}", id, clock);
    break;
  }
  for (const std::string& arg : argv) {
    if (arg.empty() || arg[0] != '/' || !E->RootForAbsPath(arg)) continue;
    text +=
        fmt::format("; the file is current on this machine at {} (inspect it here instead)", arg);
    break;
  }
  return text;
}

}  // namespace velbrook::ctl
