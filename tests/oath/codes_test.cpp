// HOTP and TOTP codes against the published test values of RFC 4226 and
// RFC 6238, read from tests/data, and against HMAC computed by OpenSSL's
// EVP_MAC interface apart from the code under test.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "oath/hotp.h"
#include "oath/totp.h"
#include "test_support.h"

namespace quorvin::oath {
namespace {

using test::readVectorFile;

const std::string kRfcSeed = "12345678901234567890";

std::string seedOfLength(std::size_t size) {
  std::string seed;
  while (seed.size() < size) seed += "1234567890";
  return seed.substr(0, size);
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

const uint8_t* bytesOf(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

std::string hotp(OathAlgorithm algorithm, int32_t digits, const std::string& secret, uint64_t counter) {
  char out[kCodeBufferSize];
  EXPECT_TRUE(hotpCode(algorithm, digits, bytesOf(secret), secret.size(), counter, out));
  return out;
}

TEST(HotpCode, Rfc4226AppendixD) {
  const auto rows = readVectorFile("rfc4226_hotp.txt");
  ASSERT_EQ(rows.size(), 10u);
  for (const auto& row : rows) {
    ASSERT_EQ(row.size(), 5u);
    const uint64_t counter = std::stoull(row[0]);
    // The intermediate HMAC of the table, by OpenSSL directly: the vector
    // file and the seed are what the RFC says.
    uint8_t message[8];
    for (int i = 0; i < 8; ++i) message[i] = static_cast<uint8_t>(counter >> (56 - 8 * i));
    uint8_t mac[EVP_MAX_MD_SIZE];
    unsigned int macSize = 0;
    HMAC(EVP_sha1(), kRfcSeed.data(), static_cast<int>(kRfcSeed.size()), message, 8, mac, &macSize);
    EXPECT_EQ(test::toHex(mac, macSize), upper(row[1])) << "count " << counter;
    EXPECT_EQ(std::stoul(row[2], nullptr, 16), std::stoul(row[3])) << "count " << counter;
    EXPECT_EQ(hotp(OathAlgorithm::kSha1, 6, kRfcSeed, counter), row[4]) << "count " << counter;
    // Eight digits are the same truncated value modulo 10^8.
    char eight[16];
    std::snprintf(eight, sizeof eight, "%08lu", std::stoul(row[3]) % 100000000ul);
    EXPECT_EQ(hotp(OathAlgorithm::kSha1, 8, kRfcSeed, counter), eight) << "count " << counter;
  }
}

TEST(TotpCode, Rfc6238AppendixB) {
  const auto rows = readVectorFile("rfc6238_totp.txt");
  ASSERT_EQ(rows.size(), 18u);
  for (const auto& row : rows) {
    ASSERT_EQ(row.size(), 5u);
    const int64_t clock = std::stoll(row[0]);
    const auto algorithm = algorithmNamed(row[4]);
    ASSERT_TRUE(algorithm) << row[4];
    const std::size_t seedSize = *algorithm == OathAlgorithm::kSha1 ? 20 : *algorithm == OathAlgorithm::kSha256 ? 32 : 64;
    const std::string seed = seedOfLength(seedSize);
    const auto step = totpStep(clock, 30);
    ASSERT_TRUE(step);
    EXPECT_EQ(*step, std::stoull(row[2], nullptr, 16)) << "time " << clock;
    char out[kCodeBufferSize];
    ASSERT_TRUE(totpCode({*algorithm, 8, 30}, bytesOf(seed), seed.size(), clock, out));
    EXPECT_STREQ(out, row[3].c_str()) << "time " << clock << " " << row[4];
    // The 6-digit code is the last six digits of the 8-digit one.
    ASSERT_TRUE(totpCode({*algorithm, 6, 30}, bytesOf(seed), seed.size(), clock, out));
    EXPECT_EQ(std::string(out), row[3].substr(2)) << "time " << clock << " " << row[4];
  }
}

// One keyed HMAC for many counters gives each counter's own code: the RFC
// tables, each read as one batch per hash.
TEST(HotpCodes, ABatchGivesTheTablesCodes) {
  const auto hotpRows = readVectorFile("rfc4226_hotp.txt");
  std::vector<uint64_t> counters;
  for (const auto& row : hotpRows) counters.push_back(std::stoull(row[0]));
  std::vector<std::array<char, kCodeBufferSize>> codes(counters.size());
  ASSERT_TRUE(hotpCodes(OathAlgorithm::kSha1, 6, bytesOf(kRfcSeed), kRfcSeed.size(), counters.data(), counters.size(),
                        reinterpret_cast<char (*)[kCodeBufferSize]>(codes.data())));
  for (std::size_t i = 0; i < counters.size(); ++i) EXPECT_STREQ(codes[i].data(), hotpRows[i][4].c_str());

  const auto totpRows = readVectorFile("rfc6238_totp.txt");
  for (const char* mode : {"SHA1", "SHA256", "SHA512"}) {
    const OathAlgorithm algorithm = *algorithmNamed(mode);
    const std::string seed = seedOfLength(algorithm == OathAlgorithm::kSha1 ? 20 : algorithm == OathAlgorithm::kSha256 ? 32 : 64);
    std::vector<uint64_t> steps;
    std::vector<std::string> expected;
    for (const auto& row : totpRows) {
      if (row[4] != mode) continue;
      steps.push_back(std::stoull(row[2], nullptr, 16));
      expected.push_back(row[3]);
    }
    std::vector<std::array<char, kCodeBufferSize>> out(steps.size());
    ASSERT_TRUE(hotpCodes(algorithm, 8, bytesOf(seed), seed.size(), steps.data(), steps.size(),
                          reinterpret_cast<char (*)[kCodeBufferSize]>(out.data())));
    for (std::size_t i = 0; i < steps.size(); ++i) EXPECT_STREQ(out[i].data(), expected[i].c_str()) << mode << " " << i;
  }
}

TEST(TotpStep, PeriodsAndTheEdgesOfTheClock) {
  EXPECT_EQ(totpStep(0, 30), 0u);
  EXPECT_EQ(totpStep(29, 30), 0u);
  EXPECT_EQ(totpStep(30, 30), 1u);
  EXPECT_EQ(totpStep(119, 60), 1u);
  EXPECT_EQ(totpStep(INT64_MAX, 1), static_cast<uint64_t>(INT64_MAX));
  EXPECT_FALSE(totpStep(-1, 30));
  EXPECT_FALSE(totpStep(100, 0));
  EXPECT_FALSE(totpStep(100, -30));
  EXPECT_FALSE(totpStep(100, kMaxPeriod + 1));
}

TEST(HotpCode, RefusesWhatIsNotAToken) {
  char out[kCodeBufferSize] = "junk";
  const std::string seed = kRfcSeed;
  struct Case {
    const char* what;
    OathAlgorithm algorithm;
    int32_t digits;
    std::size_t size;
  };
  const Case cases[] = {
      {"7 digits", OathAlgorithm::kSha1, 7, 20},
      {"0 digits", OathAlgorithm::kSha1, 0, 20},
      {"10 digits", OathAlgorithm::kSha1, 10, 20},
      {"no algorithm", static_cast<OathAlgorithm>(0), 6, 20},
      {"an unknown algorithm", static_cast<OathAlgorithm>(9), 6, 20},
      {"an empty secret", OathAlgorithm::kSha1, 6, 0},
  };
  for (const Case& c : cases) {
    std::strcpy(out, "junk");
    EXPECT_FALSE(hotpCode(c.algorithm, c.digits, bytesOf(seed), c.size, 1, out)) << c.what;
    EXPECT_STREQ(out, "") << c.what;
  }
  const std::string tooLong(kMaxSecretSize + 1, 'k');
  EXPECT_FALSE(hotpCode(OathAlgorithm::kSha1, 6, bytesOf(tooLong), tooLong.size(), 1, out));
  const std::string longest(kMaxSecretSize, 'k');
  EXPECT_TRUE(hotpCode(OathAlgorithm::kSha512, 8, bytesOf(longest), longest.size(), 1, out));
  EXPECT_EQ(std::strlen(out), 8u);
}

TEST(HotpCode, TheWholeCounterCounts) {
  // Counters past 32 bits reach the HMAC with all eight bytes.
  EXPECT_NE(hotp(OathAlgorithm::kSha1, 8, kRfcSeed, 1), hotp(OathAlgorithm::kSha1, 8, kRfcSeed, (1ull << 32) + 1));
  EXPECT_NE(hotp(OathAlgorithm::kSha1, 8, kRfcSeed, 5), hotp(OathAlgorithm::kSha1, 8, kRfcSeed, (5ull << 56) | 5));
}

}  // namespace
}  // namespace quorvin::oath
