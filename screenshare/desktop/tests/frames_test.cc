// Scaling to fit and the JPEG round trip.
#include "screenshare/desktop/frames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

namespace velbrook::desktop {
namespace {

// One row is made pixel by pixel and copied down (images of up to 8 million pixels).
Image Solid(int w, int h, uint8_t r, uint8_t g, uint8_t b) {
  const size_t row = static_cast<size_t>(w) * 3;
  Image img{w, h, std::vector<uint8_t>(row * h)};
  for (size_t i = 0; i < row; i += 3) {
    img.rgb[i] = r;
    img.rgb[i + 1] = g;
    img.rgb[i + 2] = b;
  }
  for (int y = 1; y < h; ++y) std::copy_n(img.rgb.begin(), row, img.rgb.begin() + y * row);
  return img;
}

TEST(FramesTest, ScaleToFitKeepsTheAspectAndNeverEnlarges) {
  struct Case {
    int w, h, want_w, want_h;
  };
  for (const Case& c :
       {Case{1512, 982, 1512, 982}, Case{1920, 1080, 1920, 1080}, Case{3840, 2160, 1920, 1080},
        Case{3024, 1964, 1662, 1080}, Case{4000, 1000, 1920, 480}, Case{1, 5000, 1, 1080}}) {
    Image out = ScaleToFit(Solid(c.w, c.h, 1, 2, 3), 1920, 1080);
    EXPECT_EQ(out.width, c.want_w) << c.w << "x" << c.h;
    EXPECT_EQ(out.height, c.want_h) << c.w << "x" << c.h;
    EXPECT_EQ(out.rgb.size(), static_cast<size_t>(out.width) * out.height * 3);
    EXPECT_EQ(out.rgb[out.rgb.size() - 3], 1);
  }
  // A pixel of the result is the mean of the ones it covers: black and white columns grey.
  Image stripes{4, 2, {}};
  for (int i = 0; i < 8; ++i) {
    const uint8_t v = i % 2 ? 255 : 0;
    stripes.rgb.insert(stripes.rgb.end(), {v, v, v});
  }
  Image grey = ScaleToFit(stripes, 2, 2);
  ASSERT_EQ(grey.width, 2);
  ASSERT_EQ(grey.height, 1);
  EXPECT_EQ(grey.rgb, (std::vector<uint8_t>{128, 128, 128, 128, 128, 128}));
}

TEST(FramesTest, JpegRoundTripKeepsSizeAndColour) {
  auto jpeg = EncodeJpeg(Solid(64, 48, 255, 0, 0));
  ASSERT_TRUE(jpeg.ok()) << jpeg.error();
  EXPECT_EQ(jpeg->substr(0, 2), "\xff\xd8");
  auto back = DecodeJpeg(*jpeg);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->width, 64);
  EXPECT_EQ(back->height, 48);
  EXPECT_GT(back->rgb[0], 240);
  EXPECT_LT(back->rgb[1], 16);
  EXPECT_LT(back->rgb[2], 16);

  EXPECT_FALSE(EncodeJpeg(Image{}).ok());
  for (const std::string& bad : {std::string(), std::string("not a jpeg"), jpeg->substr(0, 20)}) {
    EXPECT_FALSE(DecodeJpeg(bad).ok());
  }
}

}  // namespace
}  // namespace velbrook::desktop
