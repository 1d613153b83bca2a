// The independent vectors (tests/data) through every tier this processor
// runs, pinned for the whole call: candidates, seal digest and decryption all
// take that tier's code.
#include <gtest/gtest.h>

#include "src/api/verification_frame.h"
#include "src/primitives/cpu_features.h"
#include "src/record/record_envelope.h"
#include "test_support.h"

namespace quorvin {
namespace {

class TierVectors : public test::PinnedTierTest {};

TEST_P(TierVectors, VerificationsReproduced) {
  const auto rows = test::readVectorFile("verifications.txt");
  ASSERT_FALSE(rows.empty());
  for (const auto& row : rows) {
    ASSERT_EQ(row.size(), 9u);
    const RecordKey key = test::keyFromHex(row[0]);
    const int64_t clock = std::stoll(row[1]);
    const ExportKind kind = row[2] == "athn" ? ExportKind::kLogin : ExportKind::kResync;
    char out[kRecordTextSize];
    const int result = verifyCall(kind, row[6].c_str(), row[5].c_str(), out, sizeof out,
                                  std::stoi(row[4]), std::stoi(row[3]), &key, fixedClock(&clock));
    EXPECT_EQ(result, std::stoi(row[7])) << cpuTierName(GetParam()) << " " << row[2] << " clock "
                                         << row[1] << " window " << row[3];
    EXPECT_EQ(std::string(out), row[8] == "-" ? "" : row[8]) << cpuTierName(GetParam());
  }
}

TEST_P(TierVectors, RecordsSealedAndOpened) {
  const auto rows = test::readVectorFile("records.txt");
  ASSERT_FALSE(rows.empty());
  for (const auto& row : rows) {
    ASSERT_EQ(row.size(), 4u);
    const RecordKey key = test::keyFromHex(row[0]);
    auto plaintext = test::fromHex(row[2]);
    char out[kRecordTextSize];
    sealRecord(key, std::stoll(row[1]), plaintext.data(), out, readTokenRecord(plaintext.data()));
    EXPECT_EQ(std::string(out), row[3]) << cpuTierName(GetParam());
    uint8_t opened[kRecordPlaintextSize];
    TokenRecord record{};
    ASSERT_EQ(openRecord(key, row[3].c_str(), opened, record), RecordStatus::kOpened);
    EXPECT_EQ(test::toHex(opened, sizeof opened), row[2]) << cpuTierName(GetParam());
  }
}

INSTANTIATE_TEST_SUITE_P(AllTiers, TierVectors, ::testing::ValuesIn(test::kAllTiers), test::tierTestName);

}  // namespace
}  // namespace quorvin
