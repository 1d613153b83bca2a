// SHA-256 and MD5 against OpenSSL's digests and the standards' own vectors,
// fed whole, split at random points (zero-length updates included) and from an
// unaligned copy.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "src/primitives/md5.h"
#include "src/primitives/sha256.h"
#include "test_support.h"

namespace quorvin {
namespace {

using test::toHex;

// Feeds |message| through |update| in pieces ending at |cuts|, then the rest.
template <typename Update>
void feedSplit(const std::vector<uint8_t>& message, const std::vector<std::size_t>& cuts, Update update) {
  std::size_t at = 0;
  for (std::size_t cut : cuts) {
    const std::size_t end = std::min(cut, message.size());
    update(message.data() + at, static_cast<uint32_t>(end - at));
    at = end;
  }
  update(message.data() + at, static_cast<uint32_t>(message.size() - at));
}

std::string sha256Split(const std::vector<uint8_t>& message, const std::vector<std::size_t>& cuts) {
  Sha256Context ctx;
  sha256Init(ctx);
  feedSplit(message, cuts, [&](const uint8_t* p, uint32_t n) { sha256Update(ctx, p, n); });
  uint8_t digest[32];
  sha256Final(ctx, digest);
  return toHex(digest, sizeof digest);
}

std::string md5Split(const std::vector<uint8_t>& message, const std::vector<std::size_t>& cuts) {
  Md5Context ctx;
  md5Init(ctx);
  feedSplit(message, cuts, [&](const uint8_t* p, uint32_t n) { md5Update(ctx, p, n); });
  uint8_t digest[16];
  md5Final(digest, ctx);
  return toHex(digest, sizeof digest);
}

std::string opensslSha256(const std::vector<uint8_t>& m) {
  uint8_t d[32];
  EVP_Digest(m.data(), m.size(), d, nullptr, EVP_sha256(), nullptr);
  return toHex(d, sizeof d);
}

std::string opensslMd5(const std::vector<uint8_t>& m) {
  uint8_t d[16];
  EVP_Digest(m.data(), m.size(), d, nullptr, EVP_md5(), nullptr);
  return toHex(d, sizeof d);
}

std::vector<uint8_t> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

TEST(Digests, StandardVectors) {
  struct Row {
    std::string message, sha256, md5;
  };
  // FIPS 180-2 and RFC 1321 examples.
  const Row rows[] = {
      {"", "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855",
       "D41D8CD98F00B204E9800998ECF8427E"},
      {"abc", "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD",
       "900150983CD24FB0D6963F7D28E17F72"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248D6A61D20638B8E5C026930C3E6039A33CE45964FF2167F6ECEDD419DB06C1",
       "8215EF0796A20BCAAAE116D3876C664A"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "F371BC4A311F2B009EEF952DD83CA80E2B60026C8E935592D0F9C308453C813E",
       "57EDF4A22BE3C955AC49DA2E2107B67A"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(sha256Split(bytesOf(row.message), {}), row.sha256) << row.message;
    EXPECT_EQ(md5Split(bytesOf(row.message), {}), row.md5) << row.message;
  }
  // A million 'a': exercises the byte count over many blocks.
  std::vector<uint8_t> million(1000000, 'a');
  EXPECT_EQ(sha256Split(million, {}), "CDC76E5C9914FB9281A1C7E284D73E67F1809A48A497200E046D39CCC7112CD0");
}

TEST(Digests, MatchOpenSslForEveryLengthAndSplit) {
  std::mt19937 random(20261214);
  for (std::size_t length = 0; length <= 1000; ++length) {
    std::vector<uint8_t> message(length);
    for (auto& b : message) b = static_cast<uint8_t>(random());
    std::vector<std::size_t> cuts;
    const int pieces = static_cast<int>(random() % 6);
    for (int i = 0; i < pieces; ++i) cuts.push_back(length == 0 ? 0 : random() % (length + 1));
    std::sort(cuts.begin(), cuts.end());
    if (!cuts.empty()) cuts.insert(cuts.begin() + static_cast<long>(cuts.size() / 2), cuts[cuts.size() / 2]);

    const std::string expectedSha = opensslSha256(message);
    const std::string expectedMd5 = opensslMd5(message);
    ASSERT_EQ(sha256Split(message, {}), expectedSha) << "length " << length;
    ASSERT_EQ(sha256Split(message, cuts), expectedSha) << "length " << length << " split";
    ASSERT_EQ(md5Split(message, {}), expectedMd5) << "length " << length;
    ASSERT_EQ(md5Split(message, cuts), expectedMd5) << "length " << length << " split";

    // From an unaligned copy.
    std::vector<uint8_t> shifted(length + 1);
    if (length > 0) std::memcpy(shifted.data() + 1, message.data(), length);
    Sha256Context ctx;
    sha256Init(ctx);
    sha256Update(ctx, shifted.data() + 1, static_cast<uint32_t>(length));
    uint8_t digest[32];
    sha256Final(ctx, digest);
    ASSERT_EQ(toHex(digest, 32), expectedSha);
  }
}

TEST(Digests, BoundaryLengthsAndPiecewiseFeeding) {
  std::vector<uint8_t> message(400);
  for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<uint8_t>(i * 7 + 1);
  for (std::size_t length : {55u, 56u, 63u, 64u, 65u, 272u, 32u}) {
    std::vector<uint8_t> m(message.begin(), message.begin() + static_cast<long>(length));
    EXPECT_EQ(sha256Split(m, {}), opensslSha256(m)) << length;
    EXPECT_EQ(md5Split(m, {}), opensslMd5(m)) << length;
  }
  // Pieces of 1, 62, 64, 100, 5 and the rest, with empty updates in between.
  const std::vector<std::size_t> cuts = {0, 1, 1, 63, 127, 127, 227, 232};
  EXPECT_EQ(sha256Split(message, cuts), opensslSha256(message));
  EXPECT_EQ(md5Split(message, cuts), opensslMd5(message));
}

TEST(Digests, FinalClearsMd5ButNotSha256) {
  const uint8_t data[3] = {'a', 'b', 'c'};
  Md5Context md5;
  md5Init(md5);
  md5Update(md5, data, 3);
  uint8_t d16[16];
  md5Final(d16, md5);
  const Md5Context zeroMd5{};
  EXPECT_EQ(std::memcmp(&md5, &zeroMd5, sizeof md5), 0);

  Sha256Context sha;
  sha256Init(sha);
  sha256Update(sha, data, 3);
  uint8_t d32[32];
  sha256Final(sha, d32);
  EXPECT_EQ(sha.countLow, 64u);  // the padded message, still there
  // A new computation on the same context starts with init.
  sha256Init(sha);
  sha256Update(sha, data, 3);
  uint8_t again[32];
  sha256Final(sha, again);
  EXPECT_EQ(std::memcmp(d32, again, 32), 0);
}

}  // namespace
}  // namespace quorvin
