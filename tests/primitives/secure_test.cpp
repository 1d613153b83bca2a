#include <gtest/gtest.h>

#include "src/primitives/secure.h"

namespace quorvin {
namespace {

TEST(Secure, ConstantTimeEqualIsByteEquality) {
  const uint8_t a[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  for (std::size_t flip = 0; flip < 8; ++flip) {
    for (uint8_t bit = 1; bit != 0; bit = static_cast<uint8_t>(bit << 1)) {
      uint8_t b[8] = {1, 2, 3, 4, 5, 6, 7, 8};
      b[flip] ^= bit;
      EXPECT_FALSE(constantTimeEqual(a, b, 8)) << flip << " " << int{bit};
    }
  }
  const uint8_t same[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_TRUE(constantTimeEqual(a, same, 8));
  EXPECT_TRUE(constantTimeEqual(a, same, 0));
}

TEST(Secure, WipeClearsAndScopedWipeClearsOnScopeExit) {
  uint8_t secret[16];
  for (auto& b : secret) b = 0xA5;
  secureWipe(secret, sizeof secret);
  for (uint8_t b : secret) EXPECT_EQ(b, 0);

  struct Secret {
    uint32_t words[4];
  } s{{1, 2, 3, 4}};
  { ScopedWipe<Secret> wipe(s); }
  for (uint32_t w : s.words) EXPECT_EQ(w, 0u);
}

}  // namespace
}  // namespace quorvin
