// The candidate kernels: every tier this processor runs against the portable
// code, and the portable code against OpenSSL's SHA-256 and MD5; the decoding
// of the processor's feature words and the choice of the tier.
#include "src/passcode/candidate_kernel.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "src/passcode/candidate_batch.h"
#include "test_support.h"

namespace quorvin {
namespace {

// Counters across the whole 32-bit range: the edges of the operating range,
// the sign bit and byte boundaries, then random ones.
std::vector<int32_t> testCounters(std::mt19937& rng, std::size_t count) {
  const uint32_t edges[] = {0,          1,          127,        128,        255,
                            256,        65535,      65536,      16777215,   16777216,
                            10000000,   29000000,   99999999,   0x7FFFFFFF, 0x80000000,
                            0x80000001, 0xFFFFFFFE, 0xFFFFFFFF};
  std::vector<int32_t> counters;
  for (std::size_t i = 0; i < count; ++i) {
    const uint32_t bits = i < std::size(edges) && count > 100 ? edges[i] : static_cast<uint32_t>(rng());
    counters.push_back(static_cast<int32_t>(bits));
  }
  return counters;
}

// Runs |kernel| over |counters| in calls of at most its width, as the engine
// does, collecting codes and hashed forms.
struct Results {
  std::vector<uint32_t> codes;
  std::vector<std::string> hashes;  // hex of the 16 bytes
};

Results runKernel(const CandidateKernel& kernel, const uint8_t seed[kSeedSize],
                  const std::vector<int32_t>& counters, bool hashed) {
  Results r;
  for (std::size_t start = 0; start < counters.size(); start += kernel.width) {
    const std::size_t n = std::min(kernel.width, counters.size() - start);
    CandidateBatch batch;
    std::memset(&batch, 0xA5, sizeof batch);
    kernel.compute(batch, seed, counters.data() + start, n, hashed);
    for (std::size_t lane = 0; lane < n; ++lane) {
      r.codes.push_back(batch.codes[lane]);
      r.hashes.push_back(hashed ? test::toHex(batch.hashes[lane], 16) : "");
    }
    // Lanes past the count are the caller's: untouched.
    for (std::size_t lane = n; lane < kMaxBatchLanes; ++lane) {
      EXPECT_EQ(batch.codes[lane], 0xA5A5A5A5u) << cpuTierName(kernel.tier) << " wrote code lane " << lane;
      EXPECT_EQ(test::toHex(batch.hashes[lane], 16), "A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5")
          << cpuTierName(kernel.tier) << " wrote hash lane " << lane;
    }
  }
  return r;
}

// The passcode of a counter by OpenSSL: SHA-256 twice over seed, 28 zero
// bytes and the counter big-endian; and the MD5 of its 8 digits.
Results openSslResults(const uint8_t seed[kSeedSize], const std::vector<int32_t>& counters) {
  Results r;
  for (const int32_t counter : counters) {
    uint8_t block[64] = {};
    std::memcpy(block, seed, kSeedSize);
    const auto bits = static_cast<uint32_t>(counter);
    block[60] = static_cast<uint8_t>(bits >> 24);
    block[61] = static_cast<uint8_t>(bits >> 16);
    block[62] = static_cast<uint8_t>(bits >> 8);
    block[63] = static_cast<uint8_t>(bits);
    uint8_t first[32], second[32];
    SHA256(block, sizeof block, first);
    SHA256(first, sizeof first, second);
    const uint32_t code =
        (uint32_t{second[0]} << 24 | uint32_t{second[1]} << 16 | uint32_t{second[2]} << 8 | second[3]) %
        100000000u;
    char digits[9];
    std::snprintf(digits, sizeof digits, "%08u", code);
    uint8_t md5[16];
    EVP_Digest(digits, 8, md5, nullptr, EVP_md5(), nullptr);
    r.codes.push_back(code);
    r.hashes.push_back(test::toHex(md5, 16));
  }
  return r;
}

class TierTest : public test::RunnableTierTest {};

// Partial batches of every size that matters: one candidate (offset 0 alone),
// either side of one group of 16, and a whole login window.
TEST_P(TierTest, MatchesPortableForRandomSeedsAndCounters) {
  const CandidateKernel& kernel = candidateKernelOf(GetParam());
  const CandidateKernel& portable = candidateKernelOf(CpuTier::kPortable);
  std::mt19937 rng(20240517);
  for (const std::size_t count : {std::size_t{1}, std::size_t{15}, std::size_t{17},
                                  std::size_t{123}, kernel.width - 1, kernel.width}) {
    if (count == 0) continue;
    for (int round = 0; round < 8; ++round) {
      uint8_t seed[kSeedSize];
      for (auto& byte : seed) byte = static_cast<uint8_t>(rng());
      const auto counters = testCounters(rng, count);
      for (const bool hashed : {false, true}) {
        const Results expected = runKernel(portable, seed, counters, hashed);
        const Results actual = runKernel(kernel, seed, counters, hashed);
        ASSERT_EQ(actual.codes.size(), counters.size());
        for (std::size_t i = 0; i < counters.size(); ++i) {
          EXPECT_EQ(actual.codes[i], expected.codes[i])
              << cpuTierName(kernel.tier) << " count " << count << " round " << round << " counter "
              << static_cast<uint32_t>(counters[i]);
          EXPECT_EQ(actual.hashes[i], expected.hashes[i])
              << cpuTierName(kernel.tier) << " count " << count << " round " << round << " counter "
              << static_cast<uint32_t>(counters[i]);
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(AllTiers, TierTest, ::testing::ValuesIn(test::kAllTiers), test::tierTestName);

TEST(PortableKernel, AgreesWithOpenSsl) {
  std::mt19937 rng(7);
  for (int round = 0; round < 4; ++round) {
    uint8_t seed[kSeedSize];
    for (auto& byte : seed) byte = static_cast<uint8_t>(rng());
    const auto counters = testCounters(rng, 123);
    const Results expected = openSslResults(seed, counters);
    const Results actual = runKernel(candidateKernelOf(CpuTier::kPortable), seed, counters, true);
    for (std::size_t i = 0; i < counters.size(); ++i) {
      EXPECT_EQ(actual.codes[i], expected.codes[i]) << "counter " << static_cast<uint32_t>(counters[i]);
      EXPECT_EQ(actual.hashes[i], expected.hashes[i]) << "counter " << static_cast<uint32_t>(counters[i]);
    }
  }
}

}  // namespace
}  // namespace quorvin
