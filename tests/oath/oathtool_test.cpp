// Codes cross-checked against Debian's oathtool, a client of its own: every
// hash, 6 and 8 digits, 30- and 60-second steps, and HOTP counters.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "oath/hotp.h"
#include "oath/totp.h"
#include "processes.h"
#include "test_support.h"

namespace quorvin::oath {
namespace {

constexpr char kOathtool[] = "/usr/bin/oathtool";

class OathtoolCodes : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kOathtool, X_OK) != 0)
      GTEST_SKIP() << "oathtool is missing (scripts/install-deps installs oathtool)";
  }

  // oathtool's code for |args|, its last argument the hex secret.
  std::string oathtool(std::vector<std::string> args) {
    args.insert(args.begin(), kOathtool);
    const test::ProgramRun run = test::runProgram(scratch_, args, test::cleanEnvironment({}));
    EXPECT_EQ(run.status, 0) << run.err;
    std::string out = run.out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }

  test::ScratchDir scratch_;
};

// A 64-byte secret with no pattern; each hash takes a prefix of its own size.
const std::vector<uint8_t> kSecret = test::fromHex(
    "3f1c9a0b5e7d2c4486a1f0e3b7d95c2a19e4c7306b8f1d52a7e0c93b4f6d18a2"
    "c5b07e9142d3f86a0e5c7b19d4a2f36085e1c7b3d902a64f1e8c5b73a09d2e16");

std::size_t secretSizeOf(OathAlgorithm algorithm) {
  return algorithm == OathAlgorithm::kSha1 ? 20 : algorithm == OathAlgorithm::kSha256 ? 32 : 64;
}

TEST_F(OathtoolCodes, TotpEveryHashDigitsAndPeriod) {
  const int64_t clocks[] = {59, 1111111109, 1700000000, 1799999999, 4102444800};
  for (const OathAlgorithm algorithm : {OathAlgorithm::kSha1, OathAlgorithm::kSha256, OathAlgorithm::kSha512}) {
    const std::size_t size = secretSizeOf(algorithm);
    const std::string hex = test::toHex(kSecret.data(), size);
    for (const int32_t digits : {6, 8}) {
      for (const int32_t period : {30, 60}) {
        for (const int64_t clock : clocks) {
          char ours[kCodeBufferSize];
          ASSERT_TRUE(totpCode({algorithm, digits, period}, kSecret.data(), size, clock, ours));
          // -N takes a date; "@SECONDS" is the epoch form oathtool's parser reads.
          const std::string theirs =
              oathtool({std::string("--totp=") + algorithmName(algorithm), "-d", std::to_string(digits), "-s",
                        std::to_string(period) + "s", "-N", "@" + std::to_string(clock), hex});
          EXPECT_EQ(theirs, ours) << algorithmName(algorithm) << " " << digits << " digits " << period
                                  << " s at " << clock;
        }
      }
    }
  }
}

TEST_F(OathtoolCodes, HotpCounters) {
  const uint64_t counters[] = {0, 1, 9, 1000, 4294967295ull, 4294967296ull};
  const std::string hex = test::toHex(kSecret.data(), 20);
  for (const int32_t digits : {6, 8}) {
    for (const uint64_t counter : counters) {
      char ours[kCodeBufferSize];
      ASSERT_TRUE(hotpCode(OathAlgorithm::kSha1, digits, kSecret.data(), 20, counter, ours));
      const std::string theirs =
          oathtool({"--hotp", "-d", std::to_string(digits), "-c", std::to_string(counter), hex});
      EXPECT_EQ(theirs, ours) << digits << " digits, counter " << counter;
    }
  }
}

}  // namespace
}  // namespace quorvin::oath
