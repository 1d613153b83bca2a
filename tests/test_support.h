// Helpers shared by the tests: hex text, vector files, fixed keys and records,
// and the fixtures of the suites that run once per tier.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "src/primitives/cpu_features.h"
#include "src/record/record_cipher.h"
#include "src/record/token_record.h"

namespace quorvin::test {

std::vector<uint8_t> fromHex(const std::string& hex);
std::string toHex(const uint8_t* data, std::size_t size);
inline std::string toHex(const std::vector<uint8_t>& v) { return toHex(v.data(), v.size()); }

// The rows of a vector file in tests/data: whitespace-separated fields, with
// comment and blank lines dropped.
std::vector<std::vector<std::string>> readVectorFile(const std::string& name);

RecordKey keyFromHex(const std::string& hex);

// A plaintext with every byte set from a pattern, so that pass-through bytes
// are visible, and the usage fields set from |record|.
struct Plaintext {
  uint8_t bytes[kRecordPlaintextSize];
};
Plaintext patternedPlaintext(uint8_t salt);

// sealFor seals |plaintext| with |record|'s fields into a record text.
std::string sealFor(const RecordKey& key, int64_t clock, Plaintext plaintext,
                    const TokenRecord& record);

// freshRecord zeroes the usage fields of |plaintext| (drift, times, counts),
// as an issued token has them, and seals it.
std::string freshRecord(const RecordKey& key, Plaintext& plaintext);

// openFor opens a record text, failing the test when it does not open.
TokenRecord openFor(const RecordKey& key, const std::string& text, Plaintext* plaintext = nullptr);

// passcodeAt returns the 8-digit passcode of the seed in |plaintext| for a counter.
std::string passcodeAt(const Plaintext& plaintext, int32_t counter);

// hashedOf returns the hashed form of a passcode text.
std::string hashedOf(const std::string& passcode);

// Every tier. A tier suite is instantiated over all of them and skips those
// this processor does not run, so its list of tests is the same everywhere.
inline constexpr CpuTier kAllTiers[] = {CpuTier::kPortable, CpuTier::kAvx2, CpuTier::kShaNi,
                                        CpuTier::kAvx512};

// Names a tier suite's test after its tier.
std::string tierTestName(const ::testing::TestParamInfo<CpuTier>& info);

// A suite over kAllTiers whose tests pick the tier's code themselves.
class RunnableTierTest : public ::testing::TestWithParam<CpuTier> {
 protected:
  void SetUp() override;
};

// A suite over kAllTiers with the tier pinned for the whole test, so that
// every path through the library takes that tier's code.
class PinnedTierTest : public ::testing::TestWithParam<CpuTier> {
 protected:
  void SetUp() override;
  void TearDown() override;
};

}  // namespace quorvin::test
