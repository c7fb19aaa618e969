// The Linux workspace: processes from /proc, desktop entries from the XDG data folders,
// launching through GIO, activation through the window manager's _NET_ACTIVE_WINDOW.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <dirent.h>
#include <gio/gdesktopappinfo.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "base/fs.h"
#include "base/proc.h"
#include "mesh/menubar/text.h"
#include "mesh/menubar/workspace.h"

namespace mesh::menubar {

namespace {

namespace fs = std::filesystem;

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::stringstream in(s);
  for (std::string part; std::getline(in, part, sep);) {
    if (!part.empty()) out.push_back(part);
  }
  return out;
}

std::vector<std::string> DataDirs() {
  std::string home = base::EnvOr("XDG_DATA_HOME", "");
  if (home.empty()) home = base::EnvOr("HOME", "") + "/.local/share";
  std::string dirs = base::EnvOr("XDG_DATA_DIRS", "");
  if (dirs.empty()) dirs = "/usr/local/share:/usr/share";
  std::vector<std::string> out = {home};
  for (auto& d : Split(dirs, ':')) out.push_back(d);
  return out;
}

// The program an Exec or TryExec value names, with the search path applied and links
// resolved; empty when it names none.
std::string ResolveProgram(std::string value) {
  value = std::string(TrimBlanks(value));
  if (value.empty()) return "";
  std::string program;
  if (value.front() == '"') {
    size_t end = value.find('"', 1);
    program = value.substr(1, end == std::string::npos ? std::string::npos : end - 1);
  } else {
    program = value.substr(0, value.find_first_of(" \t"));
  }
  if (program.find('/') == std::string::npos) {
    for (const auto& dir : Split(base::EnvOr("PATH", ""), ':')) {
      std::string candidate = dir + "/" + program;
      if (::access(candidate.c_str(), X_OK) == 0) {
        program = candidate;
        break;
      }
    }
  }
  std::error_code ec;
  fs::path real = fs::canonical(program, ec);
  return ec ? "" : real.string();
}

struct Entry {
  std::string id;
  std::string file;
};

// Desktop file ID -> entry file, and executable -> desktop file ID, first entry winning.
struct Entries {
  std::map<std::string, std::string> files;
  std::map<std::string, std::string> by_program;
};

Entries ReadEntries() {
  Entries entries;
  for (const auto& data : DataDirs()) {
    fs::path apps = fs::path(data) / "applications";
    std::error_code ec;
    if (!fs::is_directory(apps, ec)) continue;
    for (auto it = fs::recursive_directory_iterator(apps, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      const fs::path& p = it->path();
      if (p.extension() != ".desktop" || !it->is_regular_file(ec)) continue;
      std::string rel = fs::relative(p, apps, ec).string();
      for (char& c : rel) {
        if (c == '/') c = '-';
      }
      std::string id = rel.substr(0, rel.size() - std::string(".desktop").size());
      if (entries.files.count(id)) continue;
      entries.files[id] = p.string();
      std::ifstream in(p);
      bool main_group = false;
      std::string exec, try_exec;
      for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.front() == '[') {
          main_group = line.rfind("[Desktop Entry]", 0) == 0;
          continue;
        }
        if (!main_group) continue;
        if (line.rfind("Exec=", 0) == 0) exec = line.substr(5);
        if (line.rfind("TryExec=", 0) == 0) try_exec = line.substr(8);
      }
      for (const std::string* v : {&try_exec, &exec}) {
        std::string program = ResolveProgram(*v);
        if (!program.empty()) entries.by_program.emplace(program, id);
      }
    }
  }
  return entries;
}

long PidMax() {
  std::ifstream in("/proc/sys/kernel/pid_max");
  long max = 0;
  in >> max;
  return max > 0 ? max : (1L << 22);
}

int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// The parent id and state of a process; false when it is gone.
bool ReadStat(pid_t pid, pid_t* ppid, char* state) {
  // A process that ends while its status is read fails the read (ESRCH), which a
  // stream's buffer would throw.
  auto read = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!read.ok()) return false;
  const std::string& text = *read;
  size_t close = text.rfind(')');
  if (close == std::string::npos || close + 4 > text.size()) return false;
  std::istringstream rest(text.substr(close + 2));
  long parent = 0;
  rest >> *state >> parent;
  *ppid = static_cast<pid_t>(parent);
  return true;
}

class LinuxApp final : public RunningApp {
 public:
  LinuxApp(pid_t pid, int pidfd, std::string id) : pid_(pid), pidfd_(pidfd), id_(std::move(id)) {}
  ~LinuxApp() override { ::close(pidfd_); }
  pid_t pid() const override { return pid_; }
  const std::string& bundle_id() const override { return id_; }
  bool Terminated() const override {
    pollfd p{pidfd_, POLLIN, 0};
    if (::poll(&p, 1, 0) == 1) return true;
    pid_t ppid;
    char state = 0;
    return !ReadStat(pid_, &ppid, &state) || state == 'Z' || state == 'X';
  }
  void Terminate() override { ::syscall(SYS_pidfd_send_signal, pidfd_, SIGTERM, nullptr, 0); }

 private:
  pid_t pid_;
  int pidfd_;
  std::string id_;
};

class LinuxWorkspace final : public Workspace {
 public:
  std::vector<std::shared_ptr<RunningApp>> Running() override {
    Entries entries = ReadEntries();
    std::map<pid_t, std::pair<std::string, pid_t>> found;  // pid -> (id, parent)
    std::map<pid_t, std::shared_ptr<LinuxApp>> held;
    DIR* proc = ::opendir("/proc");
    if (!proc) return {};
    while (dirent* d = ::readdir(proc)) {
      char* end = nullptr;
      long pid = std::strtol(d->d_name, &end, 10);
      if (*end != '\0' || pid <= 0) continue;
      auto app = Open(static_cast<pid_t>(pid), entries);
      if (!app) continue;
      pid_t ppid;
      char state;
      if (!ReadStat(app->pid(), &ppid, &state)) continue;
      found[app->pid()] = {app->bundle_id(), ppid};
      held[app->pid()] = std::move(app);
    }
    ::closedir(proc);
    std::vector<std::shared_ptr<RunningApp>> out;
    for (auto& [pid, app] : held) {
      auto parent = found.find(found[pid].second);
      if (parent != found.end() && parent->second.first == app->bundle_id()) continue;
      out.push_back(app);
    }
    return out;
  }

  std::shared_ptr<RunningApp> ByPid(long pid) override {
    if (pid <= 0 || pid > PidMax() || pid > INT_MAX) return nullptr;
    Entries entries = ReadEntries();
    return Open(static_cast<pid_t>(pid), entries, /*any=*/true);
  }

  void Activate(RunningApp& app) override {
    if (base::EnvOr("DISPLAY", "").empty()) return;
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return;
    Window root = DefaultRootWindow(dpy);
    Atom wm_pid = XInternAtom(dpy, "_NET_WM_PID", False);
    Atom active = XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False);
    Atom client_list = XInternAtom(dpy, "_NET_CLIENT_LIST", False);
    std::vector<Window> windows;
    Atom type;
    int format;
    unsigned long n = 0, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, root, client_list, 0, 4096, False, XA_WINDOW, &type, &format, &n,
                           &after, &data) == Success &&
        data) {
      auto* w = reinterpret_cast<Window*>(data);
      windows.assign(w, w + n);
      XFree(data);
    } else {
      Window r, p, *children = nullptr;
      unsigned int count = 0;
      if (XQueryTree(dpy, root, &r, &p, &children, &count) && children) {
        windows.assign(children, children + count);
        XFree(children);
      }
    }
    for (Window w : windows) {
      data = nullptr;
      if (XGetWindowProperty(dpy, w, wm_pid, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after,
                             &data) != Success ||
          !data) {
        continue;
      }
      unsigned long owner = n ? *reinterpret_cast<unsigned long*>(data) : 0;
      XFree(data);
      if (owner != static_cast<unsigned long>(app.pid())) continue;
      XEvent ev{};
      ev.xclient.type = ClientMessage;
      ev.xclient.window = w;
      ev.xclient.message_type = active;
      ev.xclient.format = 32;
      ev.xclient.data.l[0] = 1;  // from an application
      ev.xclient.data.l[1] = CurrentTime;
      XSendEvent(dpy, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
    }
    XFlush(dpy);
    XCloseDisplay(dpy);
  }

  bool Exists(const std::string& path) override { return ::access(path.c_str(), F_OK) == 0; }

  void OpenPath(const std::string& path) override {
    // GLib reaps the launched program through an intermediate child.
    gchar* argv[] = {const_cast<gchar*>(path.c_str()), nullptr};
    g_spawn_async(nullptr, argv, nullptr, G_SPAWN_STDOUT_TO_DEV_NULL, nullptr, nullptr, nullptr,
                  nullptr);
  }

  bool LaunchBundle(const std::string& bundle_id) override {
    Entries entries = ReadEntries();
    auto it = entries.files.find(bundle_id);
    if (it == entries.files.end()) return false;
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(it->second.c_str());
    if (!info) return false;
    g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, nullptr);
    g_object_unref(info);
    return true;
  }

 private:
  // The app a process is, held by a pidfd; none when it is not one (unless any: then
  // every process of this user, with an empty identifier when it matches no entry).
  static std::shared_ptr<LinuxApp> Open(pid_t pid, const Entries& entries, bool any = false) {
    int fd = PidfdOpen(pid);
    if (fd < 0) return nullptr;
    auto app = Identify(pid, fd, entries, any);
    // Read after the pidfd was taken: a process that was gone by then is not reported.
    if (app && app->Terminated()) return nullptr;
    if (!app) ::close(fd);
    return app;
  }

  static std::shared_ptr<LinuxApp> Identify(pid_t pid, int fd, const Entries& entries, bool any) {
    struct stat st;
    std::string dir = "/proc/" + std::to_string(pid);
    if (::stat(dir.c_str(), &st) != 0 || st.st_uid != ::getuid()) return nullptr;
    std::error_code ec;
    std::string exe = fs::read_symlink(dir + "/exe", ec).string();
    if (ec) return any ? std::make_shared<LinuxApp>(pid, fd, "") : nullptr;
    std::string id;
    if (auto it = entries.by_program.find(exe); it != entries.by_program.end()) {
      id = it->second;
    } else if (fs::path(exe).filename() == "electron") {
      id = kElectronBundleID;
    } else if (!any) {
      return nullptr;
    }
    return std::make_shared<LinuxApp>(pid, fd, id);
  }
};

}  // namespace

std::unique_ptr<Workspace> NewLinuxWorkspace() { return std::make_unique<LinuxWorkspace>(); }

}  // namespace mesh::menubar
