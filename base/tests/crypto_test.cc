#include "base/crypto.h"

#include <gtest/gtest.h>

#include "base/encoding.h"

namespace base {
namespace {

TEST(Crypto, Sha256KnownDigestsOneShotAndIncremental) {
  struct Case {
    std::string input, hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  Sha256 h;
  for (const auto& c : cases) {
    EXPECT_EQ(HexEncode(Sha256Sum(c.input)), c.hex);
    // Uneven pieces; Finish also resets the hasher for the next case.
    std::string_view rest = c.input;
    for (size_t n = 1; !rest.empty(); n = n * 3 + 1) {
      size_t take = std::min(n, rest.size());
      h.Update(rest.substr(0, take));
      rest.remove_prefix(take);
    }
    EXPECT_EQ(HexEncode(h.Finish()), c.hex);
  }
}

TEST(Crypto, HmacSha256Rfc4231) {
  EXPECT_EQ(HexEncode(HmacSha256(std::string(20, '\x0b'), "Hi There")),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(HexEncode(HmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // A key longer than the block size is hashed first.
  EXPECT_EQ(HexEncode(HmacSha256(std::string(131, '\xaa'),
                                 "Test Using Larger Than Block-Size Key - Hash Key First")),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  EXPECT_EQ(HmacSha256("", "x").size(), kSha256Size);
}

TEST(Crypto, RandomBytesAreFresh) {
  auto a = RandomBytes(16), b = RandomBytes(16);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), 16u);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(RandomBytes(0)->size(), 0u);
}

TEST(Crypto, ConstantTimeEqual) {
  struct Case {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"", "", true},         {"abc", "abc", true}, {"abc", "abd", false},
      {"abc", "abcd", false}, {"", "a", false},     {std::string("a\0b", 3), "a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ConstantTimeEqual(c.a, c.b), c.equal) << c.a << "|" << c.b;
}

}  // namespace
}  // namespace base
