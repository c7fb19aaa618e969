#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "screenshare/desktop/input/testing/stub_client.h"
#include "screenshare/desktop/testing/x_server.h"
#include "screenshare/desktop/windows.h"

namespace velbrook::desktop {
namespace {

using screenshare::input::testing::StubClient;
using testing::PrivateXServer;

const WindowSource* Find(const std::vector<WindowSource>& list, const std::string& title) {
  auto it = std::find_if(list.begin(), list.end(),
                         [&](const WindowSource& w) { return w.title == title; });
  return it == list.end() ? nullptr : &*it;
}

TEST(Windows, TopLevelWindowsWithTheirTitleClassAndPidLeavingOutOurOwn) {
  PrivateXServer x;
  StubClient editor(x.display(), "Notes", "Gedit");
  StubClient ours(x.display(), "Companion", "Companion", static_cast<long>(getpid()));
  StubClient other(x.display(), "Borrowed", "Chromium", 4242);
  ASSERT_TRUE(editor.ok() && ours.ok() && other.ok());
  XDisplay display(x.display());

  // No window manager: the root window's children.
  auto list = ListWindows(display, getpid());
  EXPECT_EQ(Find(list, "Companion"), nullptr);
  const WindowSource* notes = Find(list, "Notes");
  ASSERT_NE(notes, nullptr);
  EXPECT_EQ(notes->pid, editor.pid());
  EXPECT_EQ(notes->applicationId, "Gedit");
  EXPECT_TRUE(notes->isOnScreen);
  EXPECT_GT(notes->frame.width, 0);
  const WindowSource* borrowed = Find(list, "Borrowed");
  ASSERT_NE(borrowed, nullptr);
  EXPECT_EQ(borrowed->pid, 4242);

  // A window manager's client list wins over the tree, and its _NET_WM_NAME over WM_NAME.
  display.With([&](::Display* d) {
    Window w = borrowed->windowId;
    Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    const char name[] = "Borrowed \xe2\x80\x94 tab";
    XChangeProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), utf8, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(name), sizeof(name) - 1);
    XChangeProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_CLIENT_LIST", False), XA_WINDOW,
                    32, PropModeReplace, reinterpret_cast<const unsigned char*>(&w), 1);
    XSync(d, False);
  });
  list = ListWindows(display, getpid());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].title, "Borrowed \xe2\x80\x94 tab");
  EXPECT_EQ(list[0].applicationId, "Chromium");

  XDisplay none(std::string(""));
  EXPECT_TRUE(ListWindows(none, getpid()).empty());
}

TEST(Windows, TheVisibleFrameIsThePartOnTheScreen) {
  PrivateXServer x;
  StubClient editor(x.display(), "Notes", "Gedit");
  ASSERT_TRUE(editor.ok());
  XDisplay display(x.display());
  auto list = ListWindows(display, getpid());
  const WindowSource* notes = Find(list, "Notes");
  ASSERT_NE(notes, nullptr);
  const Window w = notes->windowId;
  EXPECT_EQ(VisibleFrame(display, w), (Rect{0, 0, 1512, 982}));

  auto change = [&](const std::function<void(::Display*)>& fn) {
    display.With([&](::Display* d) {
      fn(d);
      XSync(d, False);
    });
  };
  // Partly off the screen: a capture of the whole frame would be refused.
  change([&](::Display* d) { XMoveResizeWindow(d, w, -100, -50, 400, 300); });
  EXPECT_EQ(VisibleFrame(display, w), (Rect{0, 0, 300, 250}));
  change([&](::Display* d) { XMoveWindow(d, w, 1400, 900); });
  EXPECT_EQ(VisibleFrame(display, w), (Rect{1400, 900, 112, 82}));
  change([&](::Display* d) { XMoveWindow(d, w, 2000, 0); });
  EXPECT_EQ(VisibleFrame(display, w), std::nullopt);
  change([&](::Display* d) {
    XMoveWindow(d, w, 0, 0);
    XUnmapWindow(d, w);
  });
  EXPECT_EQ(VisibleFrame(display, w), std::nullopt);
  EXPECT_EQ(VisibleFrame(display, 0x7fffff0), std::nullopt);  // no such window
}

}  // namespace
}  // namespace velbrook::desktop
