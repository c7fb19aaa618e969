#include "base/error.h"

#include <gtest/gtest.h>

#include "base/result.h"

namespace base {
namespace {

const Error kFixed = Error::New("frame too large");

TEST(Error, WrapKeepsIdentityAndBuildsText) {
  Error e = Wrapf(kFixed, "recv {}", "hot");
  EXPECT_EQ(e.message(), "recv hot: frame too large");
  EXPECT_TRUE(Is(e, kFixed));
  Error m = WrapMessage(kFixed, "frame too large: 8388609");
  EXPECT_TRUE(Is(Wrap(m, "session"), kFixed));
  // Same text, other identity.
  EXPECT_FALSE(Is(Error::New("frame too large"), kFixed));
  EXPECT_FALSE(Wrap(Error(), "ctx"));
  EXPECT_EQ(fmt::format("{}", e), "recv hot: frame too large");
}

Result<int> Half(int v) {
  if (v % 2) return Errorf("odd: {}", v);
  return v / 2;
}

Error Quarter(int v, int* out) {
  VB_ASSIGN_OR_RETURN(int h, Half(v));
  VB_ASSIGN_OR_RETURN(*out, Half(h));
  return Error();
}

TEST(Result, ValueOrError) {
  int q = 0;
  EXPECT_FALSE(Quarter(8, &q));
  EXPECT_EQ(q, 2);
  EXPECT_EQ(Quarter(6, &q).message(), "odd: 3");
  EXPECT_EQ(Half(3).value_or(-1), -1);
}

}  // namespace
}  // namespace base
