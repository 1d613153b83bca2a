// The streaming SHA-256 at every tier this processor runs (SHA-NI where the
// tier allows it) against OpenSSL, for every length up to five blocks and
// beyond, fed whole and in pieces.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <random>
#include <vector>

#include "src/primitives/cpu_features.h"
#include "src/primitives/sha256.h"
#include "test_support.h"

namespace quorvin {
namespace {

class DigestTiers : public test::PinnedTierTest {};

TEST_P(DigestTiers, Sha256MatchesOpenSsl) {
  std::mt19937 rng(99);
  std::vector<uint8_t> message(700);
  for (auto& byte : message) byte = static_cast<uint8_t>(rng());
  for (std::size_t length = 0; length <= message.size(); length += length < 330 ? 1 : 61) {
    uint8_t expected[32];
    SHA256(message.data(), length, expected);
    for (const std::size_t piece : {length, std::size_t{1}, std::size_t{63}, std::size_t{64},
                                    std::size_t{65}, std::size_t{130}}) {
      Sha256Context ctx;
      sha256Init(ctx);
      for (std::size_t at = 0; at < length; at += piece == 0 ? 1 : piece) {
        const std::size_t n = std::min(piece == 0 ? 1 : piece, length - at);
        sha256Update(ctx, message.data() + at, static_cast<uint32_t>(n));
      }
      uint8_t digest[32];
      sha256Final(ctx, digest);
      EXPECT_EQ(test::toHex(digest, 32), test::toHex(expected, 32))
          << cpuTierName(GetParam()) << " length " << length << " pieces of " << piece;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(AllTiers, DigestTiers, ::testing::ValuesIn(test::kAllTiers), test::tierTestName);

}  // namespace
}  // namespace quorvin
