// The decoder's value of every byte comes from a table; each of the 256 must
// be the alphabet position, and 63 for "/" and everything outside it.
#include <gtest/gtest.h>

#include "src/primitives/base64.h"

namespace quorvin {
namespace {

TEST(Base64Table, ValueOfEveryByte) {
  for (int byte = 0; byte < 256; ++byte) {
    uint32_t expected = 63;
    if (byte >= 'A' && byte <= 'Z') expected = static_cast<uint32_t>(byte - 'A');
    if (byte >= 'a' && byte <= 'z') expected = static_cast<uint32_t>(byte - 'a' + 26);
    if (byte >= '0' && byte <= '9') expected = static_cast<uint32_t>(byte - '0' + 52);
    if (byte == '+') expected = 62;
    const char c = static_cast<char>(byte);
    EXPECT_EQ(base64ValueOf(c), expected) << "byte " << byte;
    // And the decoder uses the same values: "A" + c + "AA" decodes to c's 6 bits.
    const char text[4] = {'A', c, 'A', 'A'};
    uint8_t out[3];
    if (c != '=') {
      ASSERT_EQ(base64Decode(text, 4, out), 3);
      EXPECT_EQ(uint32_t{out[0]} << 16 | uint32_t{out[1]} << 8 | out[2], expected << 12) << byte;
    }
  }
}

}  // namespace
}  // namespace quorvin
