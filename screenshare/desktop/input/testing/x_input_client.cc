// A stub X client for the input tests: opens a window over the whole screen with the
// title, WM_CLASS class and _NET_WM_PID given, takes the keyboard focus, prints "ready"
// once the window is mapped and then one line for every input event it receives:
//   key_press keysym=0x<hex> state=0x<hex>      (key_release likewise)
//   button_press button=<n> x=<x> y=<y> state=0x<hex>   (button_release likewise)
//   motion x=<x> y=<y> state=0x<hex>
// Usage: x_input_client <title> <class> [<pid>]; the pid defaults to its own.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: x_input_client <title> <class> [<pid>]\n");
    return 2;
  }
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) {
    std::fprintf(stderr, "x_input_client: cannot open display\n");
    return 1;
  }
  const int screen = DefaultScreen(d);
  Window w = XCreateSimpleWindow(d, RootWindow(d, screen), 0, 0, DisplayWidth(d, screen),
                                 DisplayHeight(d, screen), 0, 0, 0);
  XStoreName(d, w, argv[1]);
  std::string instance = argv[2];
  XClassHint hint{instance.data(), argv[2]};
  XSetClassHint(d, w, &hint);
  long pid = argc > 3 ? std::atol(argv[3]) : static_cast<long>(getpid());
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&pid), 1);
  XSelectInput(d, w,
               KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                   PointerMotionMask | StructureNotifyMask);
  XMapWindow(d, w);
  for (;;) {
    XEvent ev;
    XNextEvent(d, &ev);
    switch (ev.type) {
      case MapNotify:
        XSetInputFocus(d, w, RevertToParent, CurrentTime);
        XSync(d, False);
        std::printf("ready\n");
        break;
      case MappingNotify:
        XRefreshKeyboardMapping(&ev.xmapping);
        break;
      case KeyPress:
      case KeyRelease: {
        // The server's mapping of the key now, not Xlib's cached copy, which may miss a
        // change made just before the key event.
        int per_code = 0;
        KeySym* syms = XGetKeyboardMapping(d, static_cast<KeyCode>(ev.xkey.keycode), 1, &per_code);
        KeySym sym = NoSymbol;
        if (syms != nullptr) {
          const int column = (ev.xkey.state & ShiftMask) && per_code > 1 ? 1 : 0;
          sym = syms[column];
          XFree(syms);
        }
        std::printf("%s keysym=0x%lx state=0x%x\n",
                    ev.type == KeyPress ? "key_press" : "key_release",
                    static_cast<unsigned long>(sym), ev.xkey.state);
        break;
      }
      case ButtonPress:
      case ButtonRelease:
        std::printf("%s button=%u x=%d y=%d state=0x%x\n",
                    ev.type == ButtonPress ? "button_press" : "button_release", ev.xbutton.button,
                    ev.xbutton.x, ev.xbutton.y, ev.xbutton.state);
        break;
      case MotionNotify:
        std::printf("motion x=%d y=%d state=0x%x\n", ev.xmotion.x, ev.xmotion.y, ev.xmotion.state);
        break;
      default:
        break;
    }
    std::fflush(stdout);
  }
}
