#include "screenshare/desktop/control/x_platform.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <cctype>
#include <thread>

#include "base/context.h"
#include "base/process.h"
#include "screenshare/desktop/control/image.h"

namespace velbrook::screenshare::control {
namespace {

DisplayInfo FromMonitor(const desktop::Monitor& m) {
  return {m.id, static_cast<double>(m.bounds.x), static_cast<double>(m.bounds.y),
          static_cast<double>(m.bounds.width), static_cast<double>(m.bounds.height)};
}

bool SameNameIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The window property as a list of 32-bit items (XIDs, cardinals); empty when missing.
std::vector<unsigned long> Property(::Display* d, Window w, const char* name, Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> out;
  if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 4096, False, type, &actual, &format,
                         &count, &after, &data) == Success &&
      data != nullptr) {
    if (format == 32) {
      const auto* items = reinterpret_cast<const unsigned long*>(data);
      out.assign(items, items + count);
    }
    XFree(data);
  }
  return out;
}

// The top-level client windows: the window manager's list, else the root's children.
std::vector<Window> TopLevelWindows(::Display* d) {
  const Window root = DefaultRootWindow(d);
  std::vector<unsigned long> listed = Property(d, root, "_NET_CLIENT_LIST", XA_WINDOW);
  if (!listed.empty()) return {listed.begin(), listed.end()};
  Window root_return = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  std::vector<Window> out;
  if (XQueryTree(d, root, &root_return, &parent, &children, &count) && children) {
    out.assign(children, children + count);
    XFree(children);
  }
  return out;
}

bool HasWindowManager(::Display* d) {
  return !Property(d, DefaultRootWindow(d), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW).empty();
}

void Activate(::Display* d, Window w) {
  const Window root = DefaultRootWindow(d);
  if (HasWindowManager(d)) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = 2;  // from a pager: the window manager obeys at once
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
  } else {
    XMapRaised(d, w);
    XSetInputFocus(d, w, RevertToParent, CurrentTime);
  }
  XFlush(d);
}

}  // namespace

XDesktopPlatform::XDesktopPlatform(desktop::XDisplay& display, double scale, std::string opener)
    : display_(display), scale_(scale), opener_(std::move(opener)), sink_(display) {}

std::optional<DisplayInfo> XDesktopPlatform::MainDisplay() {
  auto m = display_.main();
  if (!m) return std::nullopt;
  return FromMonitor(*m);
}

std::vector<DisplayInfo> XDesktopPlatform::Displays() {
  std::vector<DisplayInfo> out;
  display_.With([&](::Display* d) {
    int event = 0, error = 0, count = 0;
    if (!XRRQueryExtension(d, &event, &error)) return;
    XRRMonitorInfo* mons = XRRGetMonitors(d, DefaultRootWindow(d), True, &count);
    if (!mons) return;
    for (int i = 0; i < count; ++i) {
      const XRRMonitorInfo& m = mons[i];
      const uint32_t id =
          m.noutput > 0 ? static_cast<uint32_t>(m.outputs[0]) : static_cast<uint32_t>(m.name);
      out.push_back({id, static_cast<double>(m.x), static_cast<double>(m.y),
                     static_cast<double>(m.width), static_cast<double>(m.height)});
    }
    XRRFreeMonitors(mons);
  });
  // A screen without RandR monitors is one display: the main one.
  if (out.empty()) {
    if (auto main = MainDisplay()) out.push_back(*main);
  }
  return out;
}

std::optional<double> XDesktopPlatform::BackingScale() {
  if (!display_.available()) return std::nullopt;
  return scale_;
}

base::Result<desktop::Image> XDesktopPlatform::CaptureWithCursor(const DisplayInfo& info) {
  const desktop::Rect rect{static_cast<int>(info.x), static_cast<int>(info.y),
                           static_cast<int>(info.width), static_cast<int>(info.height)};
  auto captured = display_.capture(rect);
  if (!captured.ok()) return captured.error();
  desktop::Image image = std::move(*captured);
  CursorImage cursor;
  int left = 0, top = 0;
  display_.With([&](::Display* d) {
    int event = 0, error = 0;
    if (!XFixesQueryExtension(d, &event, &error)) return;
    XFixesCursorImage* c = XFixesGetCursorImage(d);
    if (!c) return;
    cursor.width = c->width;
    cursor.height = c->height;
    cursor.argb.resize(static_cast<size_t>(c->width) * c->height);
    // The values are 32-bit ARGB, each in an unsigned long.
    for (size_t i = 0; i < cursor.argb.size(); ++i) {
      cursor.argb[i] = static_cast<uint32_t>(c->pixels[i]);
    }
    left = c->x - c->xhot - rect.x;
    top = c->y - c->yhot - rect.y;
    XFree(c);
  });
  DrawCursor(image, cursor, left, top);
  return image;
}

std::optional<input::Point> XDesktopPlatform::PointerLocation() {
  std::optional<input::Point> out;
  display_.With([&](::Display* d) {
    Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned int mask = 0;
    if (XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &mask)) {
      out = input::Point{static_cast<double>(rx), static_cast<double>(ry)};
    }
  });
  return out;
}

bool XDesktopPlatform::AccessibilityTrusted() { return desktop::CanSynthesizeInput(display_); }

bool XDesktopPlatform::ActivateRunningApplication(const std::string& name) {
  bool found = false;
  display_.With([&](::Display* d) {
    for (Window w : TopLevelWindows(d)) {
      if (Property(d, w, "_NET_WM_PID", XA_CARDINAL).empty()) continue;
      XClassHint hint{};
      if (!XGetClassHint(d, w, &hint)) continue;
      const bool match = hint.res_class && SameNameIgnoringCase(hint.res_class, name);
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
      if (match) {
        Activate(d, w);
        found = true;
        return;
      }
    }
  });
  return found;
}

base::Result<int> XDesktopPlatform::OpenApplication(const std::string& name) {
  base::Command cmd;
  cmd.program = opener_;
  cmd.args = {name};
  VB_ASSIGN_OR_RETURN(base::Output out, base::Run(base::Context::Background(), cmd));
  return out.status.code;
}

void XDesktopPlatform::Pause(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

}  // namespace velbrook::screenshare::control
