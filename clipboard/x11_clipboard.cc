#include "clipboard/x11_clipboard.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace velbrook::clipboard {

X11Clipboard::X11Clipboard(std::optional<std::string> display) {
  ::Display* d = XOpenDisplay(display ? display->c_str() : nullptr);
  if (!d) return;
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    XCloseDisplay(d);
    return;
  }
  display_ = d;
  window_ = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  XFlush(d);
  thread_ = std::thread([this] { Loop(); });
}

X11Clipboard::~X11Clipboard() {
  if (!display_) return;
  stop_ = true;
  (void)!write(wake_[1], "x", 1);
  thread_.join();
  XCloseDisplay(static_cast<::Display*>(display_));
  close(wake_[0]);
  close(wake_[1]);
}

void X11Clipboard::setString(std::string text) {
  std::unique_lock l(mu_);
  text_ = std::move(text);
  if (!display_) return;
  // The event thread takes the selection: every X call stays on that thread.
  uint64_t mine = ++requested_;
  (void)!write(wake_[1], "s", 1);
  cv_.wait(l, [&] { return taken_ >= mine; });
}

std::string X11Clipboard::string() const {
  std::lock_guard l(mu_);
  return text_;
}

void X11Clipboard::Loop() {
  auto* d = static_cast<::Display*>(display_);
  Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom targets = XInternAtom(d, "TARGETS", False);
  while (!stop_) {
    while (XPending(d)) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.type != SelectionRequest) continue;
      const XSelectionRequestEvent& req = ev.xselectionrequest;
      XSelectionEvent reply{};
      reply.type = SelectionNotify;
      reply.display = d;
      reply.requestor = req.requestor;
      reply.selection = req.selection;
      reply.target = req.target;
      reply.time = req.time;
      // An obsolete client names no property: the target stands in for it.
      Atom property = req.property == None ? req.target : req.property;
      reply.property = None;
      if (req.target == targets) {
        Atom list[] = {targets, utf8};
        XChangeProperty(d, req.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(list), 2);
        reply.property = property;
      } else if (req.target == utf8) {
        std::string text = string();
        XChangeProperty(d, req.requestor, property, utf8, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(text.data()),
                        static_cast<int>(text.size()));
        reply.property = property;
      }
      XSendEvent(d, req.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
      XFlush(d);
    }
    pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents & POLLIN) {
      char buf[64];
      bool take = false;
      ssize_t n;
      while ((n = read(wake_[0], buf, sizeof buf)) > 0)
        for (ssize_t i = 0; i < n; i++) take |= buf[i] == 's';
      if (take) {
        XSetSelectionOwner(d, clipboard, static_cast<Window>(window_), CurrentTime);
        XSync(d, False);
        std::lock_guard l(mu_);
        taken_ = requested_;
        cv_.notify_all();
      }
    }
  }
}

}  // namespace velbrook::clipboard
