#include "screenshare/desktop/display.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstdlib>
#include <map>

namespace velbrook::desktop {

const base::Error kNoDisplay = base::Error::New("no X display is available");
const base::Error kCaptureRefused = base::Error::New("the X server refused the capture");

namespace {

// Xlib's error handlers are global. Protocol errors on a connection of this layer are
// recorded for the call that made them (which holds the connection's lock); those of other
// connections in the process go to the handler that was there before.
std::mutex errors_mu;
std::map<::Display*, int>* errors = nullptr;  // connection → last error code, 0 for none
XErrorHandler previous_handler = nullptr;
XIOErrorHandler previous_io_handler = nullptr;

int RecordError(::Display* d, XErrorEvent* e) {
  {
    std::lock_guard lock(errors_mu);
    if (auto it = errors->find(d); it != errors->end()) {
      it->second = e->error_code;
      return 0;
    }
  }
  return previous_handler ? previous_handler(d, e) : 0;
}

// A lost connection of this layer returns to the call that found it (its exit handler
// marks it lost); another connection's goes to the handler that was there before.
int LostConnection(::Display* d) {
  {
    std::lock_guard lock(errors_mu);
    if (errors->count(d)) return 0;
  }
  return previous_io_handler ? previous_io_handler(d) : 0;
}

void Register(::Display* d) {
  std::lock_guard lock(errors_mu);
  if (!errors) {
    errors = new std::map<::Display*, int>;
    previous_handler = XSetErrorHandler(RecordError);
    previous_io_handler = XSetIOErrorHandler(LostConnection);
  }
  (*errors)[d] = 0;
}

void Unregister(::Display* d) {
  std::lock_guard lock(errors_mu);
  if (errors) errors->erase(d);
}

// The error recorded since the last call, cleared, without waiting for the server: after a
// request with a reply, any error of it has arrived with that reply.
int TakeArrivedError(::Display* d) {
  std::lock_guard lock(errors_mu);
  auto it = errors->find(d);
  int code = it->second;
  it->second = 0;
  return code;
}

// The error recorded since the last call, cleared. Syncs first so that it has arrived.
int TakeError(::Display* d) {
  XSync(d, False);
  return TakeArrivedError(d);
}

// A lost connection is marked here instead of ending the process; the connection is then
// unusable and treated as no display.
std::mutex lost_mu;
std::map<::Display*, bool> lost;

void MarkLost(::Display* d, void*) {
  std::lock_guard lock(lost_mu);
  lost[d] = true;
}

bool IsLost(::Display* d) {
  std::lock_guard lock(lost_mu);
  return lost.count(d) > 0;
}

// The position of a mask's lowest bit and its width, for converting pixels.
struct Channel {
  int shift = 0;
  int bits = 0;
  explicit Channel(unsigned long mask) {
    if (!mask) return;
    while (!(mask & 1)) {
      mask >>= 1;
      ++shift;
    }
    while (mask & 1) {
      mask >>= 1;
      ++bits;
    }
  }
  uint8_t Of(unsigned long pixel) const {
    if (!bits) return 0;
    unsigned long v = (pixel >> shift) & ((1ul << bits) - 1);
    return static_cast<uint8_t>(bits >= 8 ? v >> (bits - 8) : v * 255 / ((1ul << bits) - 1));
  }
};

void ToRgb(XImage* img, Image& out) {
  out.width = img->width;
  out.height = img->height;
  out.rgb.resize(static_cast<size_t>(out.width) * out.height * 3);
  uint8_t* dst = out.rgb.data();
  const bool fast = img->bits_per_pixel == 32 && img->red_mask == 0xff0000 &&
                    img->green_mask == 0xff00 && img->blue_mask == 0xff &&
                    img->byte_order == LSBFirst;
  if (fast) {
    for (int y = 0; y < img->height; ++y) {
      const auto* src = reinterpret_cast<const uint8_t*>(img->data + y * img->bytes_per_line);
      for (int x = 0; x < img->width; ++x, src += 4) {
        *dst++ = src[2];
        *dst++ = src[1];
        *dst++ = src[0];
      }
    }
    return;
  }
  const Channel r(img->red_mask), g(img->green_mask), b(img->blue_mask);
  for (int y = 0; y < img->height; ++y) {
    for (int x = 0; x < img->width; ++x) {
      unsigned long p = XGetPixel(img, x, y);
      *dst++ = r.Of(p);
      *dst++ = g.Of(p);
      *dst++ = b.Of(p);
    }
  }
}

}  // namespace

// A shared-memory image kept between captures of the same size.
struct XDisplay::Shm {
  XShmSegmentInfo info{};
  XImage* image = nullptr;
  ::Display* display = nullptr;
  bool detach = true;  // false once the connection is lost: only local memory is freed

  ~Shm() {
    if (!image) return;
    if (detach) XShmDetach(display, &info);
    XDestroyImage(image);  // a shared-memory image owns only its header
    shmdt(info.shmaddr);
  }
};

XDisplay& XDisplay::Shared() {
  static XDisplay* shared = [] {
    const char* env = std::getenv("DISPLAY");
    return new XDisplay(env ? std::optional<std::string>(env) : std::optional<std::string>(""));
  }();
  return *shared;
}

XDisplay::XDisplay(std::optional<std::string> name) : name_(std::move(name)) {}

XDisplay::~XDisplay() {
  std::lock_guard lock(mu_);
  if (!display_) return;
  if (!IsLost(display_)) {
    shm_.reset();
    XCloseDisplay(display_);
  } else if (shm_) {
    shm_->detach = false;
    shm_.reset();
  }
  Unregister(display_);
}

::Display* XDisplay::OpenLocked() {
  if (!tried_) {
    tried_ = true;
    if (name_ && !name_->empty()) {
      display_ = XOpenDisplay(name_->c_str());
      if (display_) {
        Register(display_);
        XSetIOErrorExitHandler(display_, MarkLost, nullptr);
      }
    }
  }
  if (!display_ || IsLost(display_)) return nullptr;
  return display_;
}

bool XDisplay::available() {
  std::lock_guard lock(mu_);
  return OpenLocked() != nullptr;
}

bool XDisplay::With(const std::function<void(::Display*)>& fn) {
  std::lock_guard lock(mu_);
  ::Display* d = OpenLocked();
  if (!d) return false;
  fn(d);
  return true;
}

bool XDisplay::hasExtension(const char* name) {
  std::lock_guard lock(mu_);
  ::Display* d = OpenLocked();
  if (!d) return false;
  // A connection's extensions stay what they were when it opened.
  auto known = extensions_.find(name);
  if (known != extensions_.end()) return known->second;
  int opcode = 0, event = 0, error = 0;
  const bool has = XQueryExtension(d, name, &opcode, &event, &error);
  extensions_.emplace(name, has);
  return has;
}

std::optional<Monitor> XDisplay::main() {
  std::lock_guard lock(mu_);
  ::Display* d = OpenLocked();
  if (!d) return std::nullopt;
  const Window root = DefaultRootWindow(d);
  Monitor m;
  m.id = static_cast<uint32_t>(root);
  m.bounds = {0, 0, DisplayWidth(d, DefaultScreen(d)), DisplayHeight(d, DefaultScreen(d))};
  int event = 0, error = 0, count = 0;
  if (XRRQueryExtension(d, &event, &error)) {
    if (XRRMonitorInfo* mons = XRRGetMonitors(d, root, True, &count)) {
      if (count > 0) {
        const XRRMonitorInfo* pick = &mons[0];
        for (int i = 0; i < count; ++i) {
          if (mons[i].primary) {
            pick = &mons[i];
            break;
          }
        }
        m.id = pick->noutput > 0 ? static_cast<uint32_t>(pick->outputs[0])
                                 : static_cast<uint32_t>(pick->name);
        m.bounds = {pick->x, pick->y, pick->width, pick->height};
      }
      XRRFreeMonitors(mons);
    }
    (void)TakeArrivedError(d);
  }
  m.pixelWidth = m.bounds.width;
  m.pixelHeight = m.bounds.height;
  return m;
}

base::Result<Image> XDisplay::capture(const Rect& r) {
  Image out;
  if (base::Error err = captureInto(r, out)) return err;
  return out;
}

base::Error XDisplay::captureInto(const Rect& r, Image& out) {
  std::lock_guard lock(mu_);
  ::Display* d = OpenLocked();
  if (!d) return kNoDisplay;
  base::Error err = CaptureLocked(d, r, out);
  if (err && IsLost(d)) return kNoDisplay;
  return err;
}

base::Error XDisplay::CaptureLocked(::Display* d, const Rect& r, Image& out) {
  if (r.width <= 0 || r.height <= 0) return kCaptureRefused;
  const Window root = DefaultRootWindow(d);
  const int screen = DefaultScreen(d);
  if (XShmQueryExtension(d)) {
    if (shm_ && (shm_->image->width != r.width || shm_->image->height != r.height)) shm_.reset();
    if (!shm_) {
      auto s = std::make_unique<Shm>();
      s->display = d;
      s->image = XShmCreateImage(d, DefaultVisual(d, screen), DefaultDepth(d, screen), ZPixmap,
                                 nullptr, &s->info, r.width, r.height);
      if (s->image) {
        s->info.shmid =
            shmget(IPC_PRIVATE, static_cast<size_t>(s->image->bytes_per_line) * s->image->height,
                   IPC_CREAT | 0600);
        void* addr = s->info.shmid >= 0 ? shmat(s->info.shmid, nullptr, 0) : (void*)-1;
        if (s->info.shmid >= 0) shmctl(s->info.shmid, IPC_RMID, nullptr);
        if (addr != (void*)-1) {
          s->info.shmaddr = s->image->data = static_cast<char*>(addr);
          s->info.readOnly = False;
          if (XShmAttach(d, &s->info) && TakeError(d) == 0) {
            shm_ = std::move(s);
          } else {
            XDestroyImage(s->image);  // a shared-memory image owns only its header
            shmdt(addr);
            s->image = nullptr;
          }
        } else {
          XDestroyImage(s->image);
          s->image = nullptr;
        }
      }
    }
    if (shm_) {
      if (XShmGetImage(d, root, shm_->image, r.x, r.y, AllPlanes) && TakeError(d) == 0) {
        ToRgb(shm_->image, out);
        return base::Error();
      }
      return kCaptureRefused;
    }
  }
  XImage* img = XGetImage(d, root, r.x, r.y, static_cast<unsigned>(r.width),
                          static_cast<unsigned>(r.height), AllPlanes, ZPixmap);
  const int err = TakeError(d);
  if (!img || err) {
    if (img) XDestroyImage(img);
    return kCaptureRefused;
  }
  ToRgb(img, out);
  XDestroyImage(img);
  return base::Error();
}

bool CanCaptureScreen(XDisplay& display) {
  bool ok = false;
  display.With([&](::Display* d) {
    XImage* img = XGetImage(d, DefaultRootWindow(d), 0, 0, 1, 1, AllPlanes, ZPixmap);
    ok = img != nullptr && TakeError(d) == 0;
    if (img) XDestroyImage(img);
  });
  return ok;
}

bool CanSynthesizeInput(XDisplay& display) { return display.hasExtension("XTEST"); }

}  // namespace velbrook::desktop
