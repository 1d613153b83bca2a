// Base64 (standard encoder, lenient decoder), hexadecimal and big-endian codecs.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "src/primitives/base64.h"
#include "src/primitives/bigendian.h"
#include "src/primitives/hex.h"
#include "test_support.h"

namespace quorvin {
namespace {

using test::toHex;

TEST(Base64, EncodesStandardAlphabetWithPadding) {
  struct Row {
    std::string in, out;
  };
  const Row rows[] = {{"", ""}, {"a", "YQ=="}, {"ab", "YWI="}, {"abc", "YWJj"},
                      {"\xff\xfe\xfd", "//79"}, {"\xfb\xef", "++8="}};
  for (const Row& row : rows) {
    char out[16];
    std::memset(out, '#', sizeof out);
    const int32_t n = base64Encode(reinterpret_cast<const uint8_t*>(row.in.data()),
                                   static_cast<int32_t>(row.in.size()), out);
    EXPECT_EQ(std::string(out, static_cast<std::size_t>(n)), row.out);
    EXPECT_EQ(out[n], '#') << "no terminator written";
  }
}

TEST(Base64, RecordSizedInputGives408CharactersEndingInPadding) {
  uint8_t data[304];
  for (int i = 0; i < 304; ++i) data[i] = static_cast<uint8_t>(i);
  char out[410];
  out[408] = '#';
  ASSERT_EQ(base64Encode(data, 304, out), 408);
  EXPECT_EQ(out[406], '=');
  EXPECT_EQ(out[407], '=');
  EXPECT_EQ(out[408], '#');
  uint8_t back[306] = {};
  EXPECT_EQ(base64Decode(out, 408, back), 304);
  EXPECT_EQ(std::memcmp(back, data, 304), 0);
}

TEST(Base64, LenientDecoder) {
  struct Row {
    std::string text;
    int32_t count;
    std::string bytesHex;
  };
  const Row rows[] = {
      {"YWJj", 4, "616263"},
      {"YWI=", 4, "6162"},
      {"YQ==", 4, "61"},
      {"YW=Jj", 5, "61"},        // stops at the first "="
      {"YW-_", 4, "616FFF"},     // outside characters count as 63
      {"YW//", 4, "616FFF"},
      {"YW  ", 4, "616FFF"},
      {"YW\xc3\xa9", 4, "616FFF"},
      {std::string("YW\0\0", 4), 4, "616FFF"},  // a NUL is no stop
      {"YWJ", 3, "6162"},
      {"YW", 2, "61"},
      {"Y", 1, ""},
      {"YWJj", 2, "61"},  // reads no further than count
  };
  for (const Row& row : rows) {
    uint8_t out[8];
    std::memset(out, 0xEE, sizeof out);
    const int32_t n = base64Decode(row.text.data(), row.count, out);
    EXPECT_EQ(toHex(out, static_cast<std::size_t>(n)), row.bytesHex) << row.text;
    EXPECT_EQ(out[n], 0xEE) << row.text;
  }
}

TEST(Base64, DecodedSize) {
  EXPECT_EQ(base64DecodedSize(0), 0);
  for (int32_t n = 1; n <= 4; ++n) EXPECT_EQ(base64DecodedSize(n), 3);
  for (int32_t n = 5; n <= 8; ++n) EXPECT_EQ(base64DecodedSize(n), 6);
  EXPECT_EQ(base64DecodedSize(408), 306);
}

TEST(Hex, EncodeAndDecode) {
  const uint8_t bytes[] = {0x00, 0x0F, 0xA5, 0xFF};
  char upper[9];
  hexEncodeUpper(upper, bytes, 4);
  EXPECT_STREQ(upper, "000FA5FF");
  hexEncodeUpper(upper, bytes, 0);
  EXPECT_STREQ(upper, "");

  char lower[12];
  std::memset(lower, '#', sizeof lower);
  hexEncodeLower(lower, sizeof lower, bytes, 4);
  EXPECT_STREQ(lower, "000fa5ff");
  for (std::size_t i = 8; i < sizeof lower; ++i) EXPECT_EQ(lower[i], 0) << i;

  struct Row {
    std::string text;
    int32_t count;
    std::string bytesHex;
  };
  const Row rows[] = {{"7E2c", 2, "7E2C"}, {"ABC", 1, "AB"}, {"", 0, ""}, {"A", 0, ""}};
  for (const Row& row : rows) {
    uint8_t out[4];
    std::memset(out, 0xEE, sizeof out);
    int32_t count = -1;
    hexDecode(out, row.text.c_str(), &count);
    EXPECT_EQ(count, row.count) << row.text;
    EXPECT_EQ(toHex(out, static_cast<std::size_t>(count)), row.bytesHex);
    EXPECT_EQ(out[count], 0xEE) << "wrote past the last byte";
  }
}

TEST(BigEndian, WritesMostSignificantFirstAndNeverSignExtends) {
  uint8_t b[8];
  putU32BE(b, 0x81020304);
  EXPECT_EQ(toHex(b, 4), "81020304");
  EXPECT_EQ(getU32BE(b, 0), 2164392708u);
  putU64BE(b, 0x8102030405060708ull);
  EXPECT_EQ(toHex(b, 8), "8102030405060708");
  EXPECT_EQ(getU64BE(b, 0), 0x8102030405060708ull);
  EXPECT_EQ(getU32BE(b, 4), 0x05060708u);
}

}  // namespace
}  // namespace quorvin
