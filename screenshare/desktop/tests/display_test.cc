// The display layer against private X servers: the main display, captures with and without
// shared memory, refusals, and the permission questions.
#include <gtest/gtest.h>
#include <signal.h>

#include "screenshare/desktop/display.h"
#include "screenshare/desktop/testing/x_server.h"

namespace velbrook::desktop {
namespace {

using testing::PrivateXServer;

// The red, green and blue bytes of the pixel at (x, y).
std::array<int, 3> PixelAt(const Image& img, int x, int y) {
  const size_t at = (static_cast<size_t>(y) * img.width + x) * 3;
  return {img.rgb[at], img.rgb[at + 1], img.rgb[at + 2]};
}

TEST(DisplayTest, WithoutDisplayNothingIsGranted) {
  XDisplay d(std::string(""));
  EXPECT_FALSE(d.available());
  EXPECT_FALSE(d.main());
  auto img = d.capture({0, 0, 10, 10});
  ASSERT_FALSE(img.ok());
  EXPECT_EQ(img.error(), kNoDisplay);
  EXPECT_FALSE(CanCaptureScreen(d));
  EXPECT_FALSE(CanSynthesizeInput(d));
  XDisplay unreachable(std::string(":999"));
  EXPECT_FALSE(unreachable.available());
}

// With MIT-SHM the capture reads shared memory; without it, XGetImage.
class CaptureTest : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(CaptureTest, ReadsTheRootAndRefusesRectanglesOutsideIt) {
  PrivateXServer x(GetParam());
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  XDisplay d(x.display());
  ASSERT_TRUE(d.available());
  EXPECT_EQ(d.hasExtension("MIT-SHM"), GetParam().empty());

  auto m = d.main();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->bounds, (Rect{0, 0, 1512, 982}));
  EXPECT_EQ(m->pixelWidth, 1512);
  EXPECT_EQ(m->pixelHeight, 982);
  EXPECT_NE(m->id, 0u);

  x.Run("xsetroot", {"-solid", "#ff8000"});
  auto img = d.capture(m->bounds);
  ASSERT_TRUE(img.ok()) << img.error();
  ASSERT_EQ(img->width, 1512);
  ASSERT_EQ(img->height, 982);
  ASSERT_EQ(img->rgb.size(), 1512u * 982 * 3);
  EXPECT_EQ(PixelAt(*img, 0, 0), (std::array<int, 3>{255, 128, 0}));
  EXPECT_EQ(PixelAt(*img, 1511, 981), (std::array<int, 3>{255, 128, 0}));

  // A second, smaller capture after a change of colour sees the change.
  x.Run("xsetroot", {"-solid", "#0000ff"});
  img = d.capture({10, 20, 30, 40});
  ASSERT_TRUE(img.ok()) << img.error();
  EXPECT_EQ(img->width, 30);
  EXPECT_EQ(PixelAt(*img, 29, 39), (std::array<int, 3>{0, 0, 255}));

  for (Rect outside : {Rect{1500, 0, 100, 10}, Rect{0, 0, 0, 10}, Rect{-5, 0, 10, 10}}) {
    auto refused = d.capture(outside);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), kCaptureRefused);
  }
  // The connection still works after the refusals.
  EXPECT_TRUE(d.capture({0, 0, 4, 4}).ok());
  EXPECT_TRUE(CanCaptureScreen(d));
}

INSTANTIATE_TEST_SUITE_P(Shm, CaptureTest,
                         ::testing::Values(std::vector<std::string>{},
                                           std::vector<std::string>{"-extension", "MIT-SHM"}));

TEST(DisplayTest, PermissionsFollowTheServer) {
  struct Case {
    std::vector<std::string> extra;
    bool input;
  };
  for (const Case& c : {Case{{}, true}, Case{{"-extension", "XTEST"}, false}}) {
    PrivateXServer x(c.extra);
    ASSERT_FALSE(x.display().empty());
    XDisplay d(x.display());
    EXPECT_TRUE(CanCaptureScreen(d));
    EXPECT_EQ(CanSynthesizeInput(d), c.input);
  }
}

TEST(DisplayTest, ALostServerEndsCapturesNotTheProcess) {
  XDisplay* d = nullptr;
  {
    PrivateXServer x;
    ASSERT_FALSE(x.display().empty());
    d = new XDisplay(x.display());
    ASSERT_TRUE(d->capture({0, 0, 8, 8}).ok());
  }
  auto img = d->capture({0, 0, 8, 8});
  ASSERT_FALSE(img.ok());
  EXPECT_EQ(img.error(), kNoDisplay);
  EXPECT_FALSE(d->available());
  EXPECT_FALSE(CanCaptureScreen(*d));
  delete d;
}

}  // namespace
}  // namespace velbrook::desktop
