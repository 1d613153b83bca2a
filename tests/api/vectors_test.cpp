// Rows computed by an independent implementation of the passcode and record
// formats (tests/data). Every row must be reproduced byte for byte.
#include <gtest/gtest.h>

#include <cstring>

#include "src/api/verification_frame.h"
#include "src/passcode/passcode_generator.h"
#include "src/record/record_cipher.h"
#include "src/record/record_envelope.h"
#include "test_support.h"

namespace quorvin {
namespace {

using test::fromHex;
using test::keyFromHex;
using test::readVectorFile;
using test::toHex;

TEST(Vectors, Passcodes) {
  const auto rows = readVectorFile("passcodes.txt");
  ASSERT_FALSE(rows.empty());
  for (const auto& row : rows) {
    ASSERT_EQ(row.size(), 5u);
    char candidate[kCandidateBufferSize] = {};
    ASSERT_TRUE(generatePasscode(candidate, row[0].c_str(), std::stoi(row[1]), std::stoi(row[2])));
    EXPECT_EQ(std::string(candidate), row[3]) << row[0] << " " << row[1] << " " << row[2];
    hashPasscode(candidate);
    EXPECT_EQ(std::string(candidate), row[4]) << row[3];
  }
}

TEST(Vectors, Cipher) {
  const auto rows = readVectorFile("cipher.txt");
  ASSERT_FALSE(rows.empty());
  for (const auto& row : rows) {
    ASSERT_EQ(row.size(), 4u);
    const RecordKey key = keyFromHex(row[0]);
    const auto clock = static_cast<uint32_t>(std::stoull(row[1]));
    const auto plaintext = row[2] == "-" ? std::vector<uint8_t>{} : fromHex(row[2]);
    const auto length = static_cast<int32_t>(plaintext.size());
    std::vector<uint8_t> out(static_cast<std::size_t>(cipherTextSize(length)));
    ASSERT_EQ(encryptChain(key, clock, plaintext.data(), length, out.data()),
              cipherTextSize(length));
    EXPECT_EQ(toHex(out), row[3]) << "key " << row[0];

    std::vector<uint8_t> back(plaintext.size() + 16, 0xEE);
    EXPECT_EQ(decryptChain(key, out.data(), static_cast<int32_t>(out.size()), back.data(),
                           static_cast<int32_t>(back.size())),
              length);
    EXPECT_EQ(toHex(back.data(), plaintext.size()), toHex(plaintext));
  }
}

TEST(Vectors, Records) {
  const auto rows = readVectorFile("records.txt");
  ASSERT_FALSE(rows.empty());
  for (const auto& row : rows) {
    ASSERT_EQ(row.size(), 4u);
    const RecordKey key = keyFromHex(row[0]);
    auto plaintext = fromHex(row[2]);
    ASSERT_EQ(plaintext.size(), kRecordPlaintextSize);
    const TokenRecord record = readTokenRecord(plaintext.data());
    char out[kRecordTextSize + 1];
    out[kRecordTextSize] = 'x';
    EXPECT_EQ(sealRecord(key, std::stoll(row[1]), plaintext.data(), out, record),
              static_cast<int32_t>(kRecordTextLength));
    EXPECT_EQ(std::string(out), row[3]);
    EXPECT_EQ(out[kRecordTextSize], 'x');

    uint8_t opened[kRecordPlaintextSize];
    TokenRecord openedRecord{};
    ASSERT_EQ(openRecord(key, row[3].c_str(), opened, openedRecord), RecordStatus::kOpened);
    EXPECT_EQ(toHex(opened, sizeof opened), row[2]);
  }
}

TEST(Vectors, Verifications) {
  const auto rows = readVectorFile("verifications.txt");
  ASSERT_FALSE(rows.empty());
  for (const auto& row : rows) {
    ASSERT_EQ(row.size(), 9u);
    const RecordKey key = keyFromHex(row[0]);
    const int64_t clock = std::stoll(row[1]);
    const ExportKind kind = row[2] == "athn" ? ExportKind::kLogin : ExportKind::kResync;
    char out[kRecordTextSize];
    const int result = verifyCall(kind, row[6].c_str(), row[5].c_str(), out, sizeof out,
                                  std::stoi(row[4]), std::stoi(row[3]), &key, fixedClock(&clock));
    const std::string expectedText = row[8] == "-" ? "" : row[8];
    EXPECT_EQ(result, std::stoi(row[7])) << row[2] << " window " << row[3] << " clock " << row[1]
                                         << " passcode " << row[5];
    EXPECT_EQ(std::string(out), expectedText) << row[2] << " clock " << row[1];
  }
}

}  // namespace
}  // namespace quorvin
