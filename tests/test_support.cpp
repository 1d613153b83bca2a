#include "test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "src/passcode/passcode_generator.h"
#include "src/primitives/bigendian.h"
#include "src/primitives/hex.h"
#include "src/record/record_envelope.h"

namespace quorvin::test {

std::vector<uint8_t> fromHex(const std::string& hex) {
  std::vector<uint8_t> out(hex.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<uint8_t>(hexDigitValue(hex[2 * i]) << 4 | hexDigitValue(hex[2 * i + 1]));
  return out;
}

std::string toHex(const uint8_t* data, std::size_t size) {
  std::string out(2 * size + 1, '\0');
  hexEncodeUpper(out.data(), data, static_cast<int32_t>(size));
  out.resize(2 * size);
  return out;
}

std::vector<std::vector<std::string>> readVectorFile(const std::string& name) {
  std::ifstream in(std::string(QUORVIN_TEST_DATA_DIR) + "/" + name);
  EXPECT_TRUE(in.good()) << "missing vector file " << name;
  std::vector<std::vector<std::string>> rows;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::vector<std::string> row;
    for (std::string f; fields >> f;) row.push_back(f);
    rows.push_back(row);
  }
  return rows;
}

RecordKey keyFromHex(const std::string& hex) {
  const auto bytes = fromHex(hex);
  RecordKey key{};
  for (std::size_t i = 0; i < 4; ++i) key.words[i] = getU32BE(bytes.data(), static_cast<int32_t>(4 * i));
  return key;
}

Plaintext patternedPlaintext(uint8_t salt) {
  Plaintext p;
  for (std::size_t i = 0; i < kRecordPlaintextSize; ++i)
    p.bytes[i] = static_cast<uint8_t>(i * 37 + salt);
  return p;
}

std::string sealFor(const RecordKey& key, int64_t clock, Plaintext plaintext,
                    const TokenRecord& record) {
  char out[kRecordTextSize];
  sealRecord(key, clock, plaintext.bytes, out, record);
  return std::string(out);
}

std::string freshRecord(const RecordKey& key, Plaintext& plaintext) {
  std::memset(plaintext.bytes + field::kDrift, 0, field::kOpaque126 - field::kDrift);
  return sealFor(key, 1797000000, plaintext, readTokenRecord(plaintext.bytes));
}

TokenRecord openFor(const RecordKey& key, const std::string& text, Plaintext* plaintext) {
  Plaintext local;
  TokenRecord record{};
  EXPECT_EQ(openRecord(key, text.c_str(), local.bytes, record), RecordStatus::kOpened);
  if (plaintext != nullptr) *plaintext = local;
  return record;
}

std::string passcodeAt(const Plaintext& plaintext, int32_t counter) {
  char seedHex[2 * kRecordSeedSize + 1];
  hexEncodeUpper(seedHex, plaintext.bytes + kSeedOffset, kRecordSeedSize);
  char code[kPasscodeTextSize];
  generatePasscode(code, seedHex, counter, 0);
  return code;
}

std::string hashedOf(const std::string& passcode) {
  char buffer[kCandidateBufferSize] = {};
  std::memcpy(buffer, passcode.c_str(), passcode.size());
  hashPasscode(buffer);
  return buffer;
}

std::string tierTestName(const ::testing::TestParamInfo<CpuTier>& info) { return cpuTierName(info.param); }

void RunnableTierTest::SetUp() {
  if (!cpuRunsTier(GetParam(), probeCpuFeatures()))
    GTEST_SKIP() << "this processor does not run " << cpuTierName(GetParam());
}

void PinnedTierTest::SetUp() {
  if (!pinCpuTier(GetParam())) GTEST_SKIP() << "this processor does not run " << cpuTierName(GetParam());
}

void PinnedTierTest::TearDown() { unpinCpuTier(); }

}  // namespace quorvin::test
