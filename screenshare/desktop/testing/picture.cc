#include "screenshare/desktop/testing/picture.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>
#include <vector>

namespace velbrook::desktop::testing {

namespace {

uint32_t Pixel(int x, int y) {
  const uint32_t panel = static_cast<uint32_t>((y / 200) * 7 + (x / 300) * 3);
  const uint32_t background = 0x404040u + (((panel * 53) & 0x7f) << 16 |
                                           ((panel * 97) & 0x7f) << 8 | ((panel * 29) & 0x7f));
  const int px = x % 300, line = y % 18;
  const bool text = px >= 20 && px < 260 && line >= 4 && line < 14;
  const uint32_t glyph = static_cast<uint32_t>((x / 7) * 2654435761u ^ (y / 18) * 40503u);
  const bool ink = text && (glyph >> 7) % 5 != 0 && ((x % 7) + line * 3 + (glyph >> 3)) % 4 == 0;
  return ink ? 0x101010u : background;
}

}  // namespace

Image DesktopLikeImage(int width, int height) {
  Image img{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height * 3)};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const uint32_t p = Pixel(x, y);
      uint8_t* o = &img.rgb[(static_cast<size_t>(y) * width + x) * 3];
      o[0] = p >> 16;
      o[1] = (p >> 8) & 0xff;
      o[2] = p & 0xff;
    }
  }
  return img;
}

void ShowDesktopLikePicture(XDisplay& display) {
  display.With([](::Display* d) {
    const int screen = DefaultScreen(d);
    const int w = DisplayWidth(d, screen), h = DisplayHeight(d, screen);
    const Window root = RootWindow(d, screen);
    Pixmap pm = XCreatePixmap(d, root, w, h, DefaultDepth(d, screen));
    XImage* img = XCreateImage(d, DefaultVisual(d, screen), DefaultDepth(d, screen), ZPixmap, 0,
                               nullptr, w, h, 32, 0);
    img->data = static_cast<char*>(malloc(static_cast<size_t>(img->bytes_per_line) * h));
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) XPutPixel(img, x, y, Pixel(x, y));
    }
    GC gc = XCreateGC(d, pm, 0, nullptr);
    XPutImage(d, pm, gc, img, 0, 0, 0, 0, w, h);
    XSetWindowBackgroundPixmap(d, root, pm);
    XClearWindow(d, root);
    XFreeGC(d, gc);
    XDestroyImage(img);
    XFreePixmap(d, pm);
    XSync(d, False);
  });
}

}  // namespace velbrook::desktop::testing
