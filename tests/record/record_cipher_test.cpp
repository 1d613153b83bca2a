#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "src/record/record_cipher.h"
#include "test_support.h"

namespace quorvin {
namespace {

const RecordKey kKey = test::keyFromHex("000102030405060708090A0B0C0D0E0F");

TEST(RecordCipher, BlockRoundTripsForAnyKeyZeroIncluded) {
  std::mt19937 random(3);
  for (int i = 0; i < 1000; ++i) {
    RecordKey key{};
    if (i > 0)
      for (auto& w : key.words) w = static_cast<uint32_t>(random());
    const uint32_t y0 = static_cast<uint32_t>(random()), z0 = static_cast<uint32_t>(random());
    uint32_t y = y0, z = z0;
    encryptBlock(key, y, z);
    EXPECT_FALSE(y == y0 && z == z0);
    decryptBlock(key, y, z);
    EXPECT_EQ(y, y0);
    EXPECT_EQ(z, z0);
  }
}

TEST(RecordCipher, ChainRoundTripsForEveryLength) {
  for (int32_t length = 0; length <= 300; ++length) {
    std::vector<uint8_t> plain(static_cast<std::size_t>(length));
    for (int32_t i = 0; i < length; ++i) plain[static_cast<std::size_t>(i)] = static_cast<uint8_t>(i * 13 + length);
    std::vector<uint8_t> cipher(static_cast<std::size_t>(cipherTextSize(length)) + 4, 0xEE);
    ASSERT_EQ(encryptChain(kKey, 1700000000u + static_cast<uint32_t>(length), plain.data(), length, cipher.data()),
              length / 8 * 8 + 16);
    EXPECT_EQ(cipher[static_cast<std::size_t>(cipherTextSize(length))], 0xEE) << "wrote past the ciphertext";

    // The IV block: two equal words below 32768.
    EXPECT_EQ(cipher[0] | cipher[1] | cipher[4] | cipher[5], 0);
    EXPECT_EQ(std::memcmp(cipher.data() + 2, cipher.data() + 6, 2), 0);

    std::vector<uint8_t> back(static_cast<std::size_t>(length) + 8, 0xEE);
    EXPECT_EQ(decryptChain(kKey, cipher.data(), cipherTextSize(length), back.data(), length + 8), length);
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), back.begin()));
    for (std::size_t i = static_cast<std::size_t>(length); i < back.size(); ++i) EXPECT_EQ(back[i], 0xEE);
  }
}

TEST(RecordCipher, IvFollowsTheClockAndChangesEveryBlock) {
  uint8_t plain[256];
  for (int i = 0; i < 256; ++i) plain[i] = static_cast<uint8_t>(i);
  uint8_t a[272], b[272], c[272];
  encryptChain(kKey, 1700000000u, plain, 256, a);
  encryptChain(kKey, 1700000000u, plain, 256, b);
  EXPECT_EQ(std::memcmp(a, b, 272), 0);
  ASSERT_NE(ivValueOf(1700000000u), ivValueOf(1700000001u));
  encryptChain(kKey, 1700000001u, plain, 256, c);
  for (int block = 0; block < 34; ++block)
    EXPECT_NE(std::memcmp(a + 8 * block, c + 8 * block, 8), 0) << "block " << block;
  EXPECT_LT(ivValueOf(0xFFFFFFFFu), 32768u);
}

TEST(RecordCipher, DecryptIgnoresTrailingBytesAndNeverExceedsCapacity) {
  uint8_t plain[256];
  for (int i = 0; i < 256; ++i) plain[i] = static_cast<uint8_t>(255 - i);
  uint8_t cipher[280];
  encryptChain(kKey, 42, plain, 256, cipher);
  std::memset(cipher + 272, 0x5A, 8);
  uint8_t back[256];
  EXPECT_EQ(decryptChain(kKey, cipher, 277, back, 256), 256);
  EXPECT_EQ(std::memcmp(back, plain, 256), 0);

  // A padding block whose last byte has low bits below 8 claims more than the
  // plaintext; the excess is dropped, never written past the destination.
  for (int last : {0x00, 0x07, 0x18, 0x0F}) {
    uint8_t block[16] = {};
    block[15] = static_cast<uint8_t>(last);  // the plaintext of two blocks, the second the padding
    uint8_t forged[32];
    encryptChain(kKey, 42, block, 16, forged);  // IV, 2 blocks, real padding
    // Drop the real padding block: the 16 bytes become data + padding.
    uint8_t out[8 + 4];
    std::memset(out, 0xEE, sizeof out);
    const int32_t length = decryptChain(kKey, forged, 24, out, 8);
    EXPECT_EQ(length, 16 - (last & 15)) << int{last};
    EXPECT_EQ(out[8], 0xEE) << "wrote past the capacity";
  }

  uint8_t tooShort[8] = {};
  uint8_t untouched = 0xEE;
  EXPECT_EQ(decryptChain(kKey, tooShort, 8, &untouched, 1), 0);
  EXPECT_EQ(untouched, 0xEE);
}

}  // namespace
}  // namespace quorvin
