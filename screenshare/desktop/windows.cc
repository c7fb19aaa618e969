#include "screenshare/desktop/windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>

namespace velbrook::desktop {
namespace {

// Reads a property and hands its type, format, data and item count to take, which
// yields an optional; none when the read fails or the property is missing.
template <typename F>
auto ReadProperty(::Display* d, Window w, Atom name, Atom type, F take)
    -> decltype(take(Atom{}, 0, static_cast<unsigned char*>(nullptr), 0ul)) {
  Atom actual = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  decltype(take(Atom{}, 0, data, n)) out;
  if (XGetWindowProperty(d, w, name, 0, 1 << 16, False, type, &actual, &format, &n, &after,
                         &data) == Success &&
      actual != None)
    out = take(actual, format, data, n);
  if (data) XFree(data);
  return out;
}

// The items of a property of the given type and format 32.
std::optional<std::vector<unsigned long>> Property32(::Display* d, Window w, Atom name, Atom type) {
  return ReadProperty(d, w, name, type,
                      [type](Atom actual, int format, unsigned char* data,
                             unsigned long n) -> std::optional<std::vector<unsigned long>> {
                        if (actual != type || format != 32) return std::nullopt;
                        auto* items = reinterpret_cast<unsigned long*>(data);
                        return std::vector<unsigned long>(items, items + n);
                      });
}

std::optional<std::string> Text(::Display* d, Window w, Atom name, Atom type) {
  return ReadProperty(
      d, w, name, type,
      [](Atom, int format, unsigned char* data, unsigned long n) -> std::optional<std::string> {
        if (format != 8) return std::nullopt;
        return std::string(reinterpret_cast<char*>(data), n);
      });
}

}  // namespace

std::vector<WindowSource> ListWindows(XDisplay& display, pid_t exclude_pid) {
  std::vector<WindowSource> out;
  display.With([&](::Display* d) {
    Window root = DefaultRootWindow(d);
    std::vector<unsigned long> ids;
    if (auto list = Property32(d, root, XInternAtom(d, "_NET_CLIENT_LIST", False), XA_WINDOW)) {
      ids = std::move(*list);
    } else {
      Window r = 0, parent = 0, *children = nullptr;
      unsigned int n = 0;
      if (XQueryTree(d, root, &r, &parent, &children, &n)) {
        ids.assign(children, children + n);
        if (children) XFree(children);
      }
    }
    Atom net_wm_name = XInternAtom(d, "_NET_WM_NAME", False);
    Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    Atom net_wm_pid = XInternAtom(d, "_NET_WM_PID", False);
    for (unsigned long id : ids) {
      WindowSource s;
      s.windowId = id;
      if (auto pid = Property32(d, id, net_wm_pid, XA_CARDINAL); pid && !pid->empty())
        s.pid = static_cast<pid_t>((*pid)[0]);
      if (s.pid && *s.pid == exclude_pid) continue;
      XWindowAttributes attrs;
      // A window gone since the list was read fails here and is skipped.
      if (!XGetWindowAttributes(d, id, &attrs)) continue;
      s.isOnScreen = attrs.map_state == IsViewable;
      Window child = 0;
      int x = 0, y = 0;
      XTranslateCoordinates(d, id, root, 0, 0, &x, &y, &child);
      s.frame = Rect{x, y, attrs.width, attrs.height};
      s.title = Text(d, id, net_wm_name, utf8);
      if (!s.title) s.title = Text(d, id, XA_WM_NAME, AnyPropertyType);
      XClassHint hint{nullptr, nullptr};
      if (XGetClassHint(d, id, &hint)) {
        if (hint.res_class) s.applicationId = hint.res_class;
        if (hint.res_name) XFree(hint.res_name);
        if (hint.res_class) XFree(hint.res_class);
      }
      out.push_back(std::move(s));
    }
  });
  return out;
}

std::optional<Rect> VisibleFrame(XDisplay& display, uint64_t windowId) {
  std::optional<Rect> out;
  display.With([&](::Display* d) {
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(d, windowId, &attrs) || attrs.map_state != IsViewable) return;
    Window root = DefaultRootWindow(d), child = 0;
    int x = 0, y = 0;
    if (!XTranslateCoordinates(d, windowId, root, 0, 0, &x, &y, &child)) return;
    const int screen = DefaultScreen(d);
    const int left = std::max(x, 0), top = std::max(y, 0);
    const int right = std::min(x + attrs.width, DisplayWidth(d, screen));
    const int bottom = std::min(y + attrs.height, DisplayHeight(d, screen));
    if (right > left && bottom > top) out = Rect{left, top, right - left, bottom - top};
  });
  return out;
}

}  // namespace velbrook::desktop
