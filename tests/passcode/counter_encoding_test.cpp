#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "src/passcode/counter_encoding.h"
#include "test_support.h"

namespace quorvin {
namespace {

// Counter texts and the bytes they encode to: the boundaries of the byte
// count, the operating range of eight-digit time steps and its ends.
TEST(CounterEncoding, BytesByValue) {
  struct Row {
    std::string text, bytes;
  };
  const Row rows[] = {
      {"0", "00"},
      {"1", "01"},
      {"127", "7F"},
      {"128", "0080"},
      {"255", "00FF"},
      {"256", "0100"},
      {"65535", "00FFFF"},
      {"65536", "010000"},
      {"1234567", "12D687"},
      {"8388608", "00800000"},
      {"10000000", "00989680"},
      {"16777215", "00FFFFFF"},
      {"16777216", "01000000"},
      {"29000000", "01BA8140"},
      {"99999999", "05F5E0FF"},
      {"2147483647", "7FFFFFFF"},
      {"4294967295", "00FFFFFFFF"},
      {"99999999999999999999", "056BC75E2D630FFFFF"},
      {"00001234", "04D2"},
  };
  for (const Row& row : rows) {
    uint8_t out[kMaxCounterBytes + 1];
    std::memset(out, 0xEE, sizeof out);
    int32_t count = -1;
    ASSERT_TRUE(encodeCounter(row.text.c_str(), out, &count)) << row.text;
    EXPECT_EQ(test::toHex(out, static_cast<std::size_t>(count)), row.bytes) << row.text;
    EXPECT_EQ(out[count], 0xEE) << "wrote past the counter bytes for " << row.text;
  }
}

TEST(CounterEncoding, RefusesWhatIsNotOneToTwentyDigits) {
  for (const char* text : {"", "-1", "-2147483648", "12a", "123456789012345678901", " 1"}) {
    uint8_t out[kMaxCounterBytes];
    std::memset(out, 0xEE, sizeof out);
    int32_t count = -1;
    EXPECT_FALSE(encodeCounter(text, out, &count)) << text;
    EXPECT_EQ(count, 0);
    EXPECT_EQ(out[0], 0xEE);
  }
}

TEST(CounterEncoding, BitTextToInt) {
  struct Row {
    const char* bits;
    int32_t value;
  };
  const Row rows[] = {{"10000000", 128}, {"11111111", 255}, {"", 0}, {"1", 1}, {"0101", 5}};
  for (const Row& row : rows) {
    int32_t value = -1;
    bitTextToInt(row.bits, &value);
    EXPECT_EQ(value, row.value) << row.bits;
  }
}

}  // namespace
}  // namespace quorvin
