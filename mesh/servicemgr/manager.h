// Manager: the service manager daemon's core. It keeps the registry of jobs (daemon
// descriptions registered from bundles, keyed by label), answers the control socket,
// binds each enabled job's service sockets and starts the job's program as root on the
// first connection, handing it the listening sockets from descriptor 3 on.
//
// All state is owned by the thread that calls Run: one poll loop over the control
// socket, its connections, the idle service sockets and the pidfds of the jobs'
// processes. Close may be called from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/log.h"
#include "base/net.h"
#include "base/process.h"
#include "base/result.h"
#include "base/timer.h"
#include "mesh/servicemgr/description.h"
#include "mesh/servicemgr/protocol.h"
#include "mesh/shared/xpc/identity.h"

namespace mesh::servicemgr {

struct ManagerOptions {
  std::string registry_dir = kDefaultRegistry;
  std::string socket_path = kDefaultSocket;
  // Each Mach service's socket is <service_dir>/<service>.sock.
  std::string service_dir = kDefaultServiceDir;
  // Registrations by non-root callers are enabled at once.
  bool auto_approve = false;
  // From SIGTERM to SIGKILL for an unregistered job's process.
  base::Duration kill_grace = std::chrono::seconds(5);
  // The longest an asynchronous unregister waits for the process to end.
  base::Duration async_unregister_wait = std::chrono::seconds(2);
  // The shortest time between two starts of one job.
  base::Duration restart_interval = std::chrono::seconds(1);
  base::Logger log;
};

class Manager {
 public:
  // Locks the registry folder (creating it, 0700), loads its jobs, binds the control
  // socket (0666) and the sockets of every enabled job.
  static base::Result<std::unique_ptr<Manager>> Open(ManagerOptions opts);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;
  // Ends the jobs' processes (SIGTERM, SIGKILL after the grace) and removes the sockets.
  ~Manager();

  // Serves until Close.
  void Run();
  void Close();

 private:
  struct Job {
    Description desc;
    bool approved = false;
    std::vector<int> listeners;  // bound while approved, one per service
    std::unique_ptr<base::Process> proc;
    std::optional<base::Clock::time_point> start_at;  // a start held back by the interval
    std::optional<base::Clock::time_point> last_start;
    bool spawn_failed = false;
    std::optional<base::ExitStatus> last_exit;
  };
  // An unregistered job's process on its way out.
  struct Stopping {
    std::string label;
    std::unique_ptr<base::Process> proc;
    base::Clock::time_point kill_at;
    bool killed = false;
  };
  struct Conn {
    int fd = -1;
    std::string in;
    std::optional<xpc::Peer> peer;  // none when the caller could not be told
    base::Clock::time_point deadline;
    // An asynchronous unregister waits for this process.
    const base::Process* waiting_for = nullptr;
  };

  Manager(ManagerOptions opts, int lock_fd, int control_fd);
  base::Error Load();
  void Save();
  base::Error Bind(Job& job);
  void Unbind(Job& job);

  void Accept();
  void ReadConn(int id);
  void Reply(int id, const base::Json& reply);
  base::Json Handle(int id, const base::Json& request);

  // The caller's description of name; status notFound when there is none.
  DescriptionResult CallerDescription(const Conn& c, const std::string& name);
  base::Json Status(const Conn& c, const std::string& name);
  base::Json Register(const Conn& c, const std::string& name);
  // Removes the job; the process that is stopping, if any.
  std::variant<base::Json, const base::Process*> Unregister(const Conn& c, const std::string& name);
  base::Json Approve(const Conn& c, const std::string& label);
  base::Json Print(const std::string& label);
  base::Json OpenApprovalSettings(const Conn& c);

  void WantStart(Job& job, base::Clock::time_point now);
  void Spawn(Job& job);
  void Reap(Job& job);
  void ReapStopping(std::list<Stopping>::iterator it);

  ManagerOptions opts_;
  int lock_fd_;
  int control_fd_;
  base::detail::Waker wake_;
  std::mutex mu_;
  bool closed_ = false;

  std::map<std::string, Job> jobs_;
  std::set<std::pair<std::string, std::string>> approvals_;  // label, bundle
  std::list<Stopping> stopping_;
  std::map<int, Conn> conns_;
  int next_conn_ = 1;
};

}  // namespace mesh::servicemgr
