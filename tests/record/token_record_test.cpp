#include <gtest/gtest.h>

#include <cstring>

#include "src/record/token_record.h"
#include "test_support.h"

namespace quorvin {
namespace {

TEST(TokenRecord, ReadThenWriteReproducesThePlaintext) {
  for (int salt : {0, 1, 0x80, 0xFF}) {
    const test::Plaintext original = test::patternedPlaintext(static_cast<uint8_t>(salt));
    test::Plaintext copy = original;
    writeTokenRecord(readTokenRecord(copy.bytes), copy.bytes);
    EXPECT_EQ(std::memcmp(copy.bytes, original.bytes, kRecordPlaintextSize), 0);
  }
}

TEST(TokenRecord, FieldLayout) {
  uint8_t p[kRecordPlaintextSize] = {};
  TokenRecord r = readTokenRecord(p);
  r.drift = -3;
  r.lastMatchTime = 1700000000;
  r.acceptCount = 256;
  r.rejectCount = UINT64_MAX;
  r.lastRejectTime = -1;
  r.opaque158 = 0xA1B2C3D4;
  r.opaque16 = 0x77;  // read, never written back
  writeTokenRecord(r, p);
  EXPECT_EQ(test::toHex(p + field::kDrift, 4), "FFFFFFFD");
  EXPECT_EQ(test::toHex(p + field::kLastMatchTime, 8), "000000006553F100");
  EXPECT_EQ(test::toHex(p + field::kAcceptCount, 8), "0000000000000100");
  EXPECT_EQ(test::toHex(p + field::kRejectCount, 8), "FFFFFFFFFFFFFFFF");
  EXPECT_EQ(test::toHex(p + field::kLastRejectTime, 8), "FFFFFFFFFFFFFFFF");
  EXPECT_EQ(test::toHex(p + field::kOpaque158, 4), "A1B2C3D4");
  EXPECT_EQ(p[field::kOpaque16], 0);

  const TokenRecord back = readTokenRecord(p);
  EXPECT_EQ(back.drift, -3);
  EXPECT_EQ(back.lastMatchTime, 1700000000);
  EXPECT_EQ(back.lastRejectTime, -1);
  EXPECT_EQ(back.rejectCount, UINT64_MAX);
}

TEST(TokenRecord, WritesOnlyTheSixteenMembers) {
  test::Plaintext p = test::patternedPlaintext(9);
  const test::Plaintext before = p;
  TokenRecord r{};  // every member zero
  writeTokenRecord(r, p.bytes);
  const int32_t untouched[][2] = {{0, 8}, {16, 17}, {25, 57}, {81, 82}, {162, 256}};
  for (const auto& range : untouched)
    for (int32_t i = range[0]; i < range[1]; ++i) EXPECT_EQ(p.bytes[i], before.bytes[i]) << i;
  for (int32_t i : {8, 17, 57, 65, 73, 82, 86, 94, 102, 110, 118, 126, 134, 142, 150, 158, 161})
    EXPECT_EQ(p.bytes[i], 0) << i;
}

}  // namespace
}  // namespace quorvin
