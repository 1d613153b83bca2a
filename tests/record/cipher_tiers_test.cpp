// The record cipher's decryption, whose blocks are decrypted side by side
// where the tier allows it, against the portable tier: random ciphertexts of
// every length up to 40 blocks (so padding blocks claim any length, sensible
// or not), every capacity that cuts the copy, and round trips.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "src/primitives/cpu_features.h"
#include "src/record/record_cipher.h"
#include "test_support.h"

namespace quorvin {
namespace {

struct Decrypted {
  int32_t result;
  std::vector<uint8_t> bytes;
};

Decrypted decryptAt(CpuTier tier, const RecordKey& key, const std::vector<uint8_t>& ciphertext,
                    int32_t capacity) {
  EXPECT_TRUE(pinCpuTier(tier));
  Decrypted d{0, std::vector<uint8_t>(static_cast<std::size_t>(capacity) + 8, 0xEE)};
  d.result = decryptChain(key, ciphertext.data(), static_cast<int32_t>(ciphertext.size()),
                          d.bytes.data(), capacity);
  unpinCpuTier();
  return d;
}

class CipherTiers : public test::RunnableTierTest {};

TEST_P(CipherTiers, DecryptionMatchesPortable) {
  std::mt19937 rng(5);
  const RecordKey key{{static_cast<uint32_t>(rng()), static_cast<uint32_t>(rng()),
                       static_cast<uint32_t>(rng()), static_cast<uint32_t>(rng())}};
  for (int32_t length = 0; length <= 8 * 40 + 7; ++length) {
    std::vector<uint8_t> ciphertext(static_cast<std::size_t>(length));
    for (auto& byte : ciphertext) byte = static_cast<uint8_t>(rng());
    for (const int32_t capacity : {0, 1, 9, 64, 255, 256, 400}) {
      const Decrypted expected = decryptAt(CpuTier::kPortable, key, ciphertext, capacity);
      const Decrypted actual = decryptAt(GetParam(), key, ciphertext, capacity);
      EXPECT_EQ(actual.result, expected.result) << "length " << length << " capacity " << capacity;
      EXPECT_EQ(test::toHex(actual.bytes), test::toHex(expected.bytes))
          << "length " << length << " capacity " << capacity;
    }
  }
}

TEST_P(CipherTiers, RoundTrips) {
  std::mt19937 rng(6);
  const RecordKey key{{static_cast<uint32_t>(rng()), static_cast<uint32_t>(rng()),
                       static_cast<uint32_t>(rng()), static_cast<uint32_t>(rng())}};
  for (int32_t length = 0; length <= 300; ++length) {
    std::vector<uint8_t> plaintext(static_cast<std::size_t>(length));
    for (auto& byte : plaintext) byte = static_cast<uint8_t>(rng());
    std::vector<uint8_t> ciphertext(static_cast<std::size_t>(cipherTextSize(length)));
    encryptChain(key, static_cast<uint32_t>(rng()), plaintext.data(), length, ciphertext.data());
    const Decrypted d = decryptAt(GetParam(), key, ciphertext, length);
    EXPECT_EQ(d.result, length);
    EXPECT_EQ(test::toHex(d.bytes.data(), plaintext.size()), test::toHex(plaintext)) << length;
  }
}

INSTANTIATE_TEST_SUITE_P(AllTiers, CipherTiers, ::testing::ValuesIn(test::kAllTiers), test::tierTestName);

}  // namespace
}  // namespace quorvin
