#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "src/primitives/base64.h"
#include "src/record/record_envelope.h"
#include "test_support.h"

namespace quorvin {
namespace {

const RecordKey kKey = test::keyFromHex("101BF85BEB36A622B55654C05667A8FE");
const RecordKey kOtherKey = test::keyFromHex("60D5A17EDE3BA3B4F54E47D44DCCC5EB");

class RecordEnvelope : public ::testing::Test {
 protected:
  test::Plaintext plaintext = test::patternedPlaintext(3);
  std::string text = test::sealFor(kKey, 1797000000, plaintext, readTokenRecord(plaintext.bytes));

  // Opens |candidate|, and on failure checks that nothing was written.
  RecordStatus open(const std::string& candidate, const RecordKey& key = kKey) {
    test::Plaintext out = test::patternedPlaintext(99);
    TokenRecord record{};
    record.drift = 12345;
    const RecordStatus status = openRecord(key, candidate.c_str(), out.bytes, record);
    if (status == RecordStatus::kDamaged) {
      const test::Plaintext untouched = test::patternedPlaintext(99);
      EXPECT_EQ(std::memcmp(out.bytes, untouched.bytes, kRecordPlaintextSize), 0);
      EXPECT_EQ(record.drift, 12345);
    } else {
      EXPECT_EQ(std::memcmp(out.bytes, plaintext.bytes, kRecordPlaintextSize), 0);
    }
    return status;
  }
};

TEST_F(RecordEnvelope, SealedTextOpensToTheSamePlaintext) {
  ASSERT_EQ(text.size(), kRecordTextLength);
  EXPECT_EQ(text.substr(406), "==");
  EXPECT_EQ(open(text), RecordStatus::kOpened);
  // Another second, another IV: another text, the same plaintext.
  const std::string later = test::sealFor(kKey, 1797000001, plaintext, readTokenRecord(plaintext.bytes));
  EXPECT_NE(later, text);
  EXPECT_EQ(open(later), RecordStatus::kOpened);
}

TEST_F(RecordEnvelope, AnyChangedCharacterAmongTheFirst405IsDamage) {
  for (std::size_t i = 0; i < 405; ++i) {
    std::string damaged = text;
    damaged[i] = base64CharOf(base64ValueOf(text[i]) + 1);
    ASSERT_EQ(open(damaged), RecordStatus::kDamaged) << "position " << i;
  }
}

TEST_F(RecordEnvelope, ChangesThatDecodeToTheSameBytesDoNotMatter) {
  std::string noPadding = text;
  noPadding[406] = 'Q';
  noPadding[407] = 'z';
  EXPECT_EQ(open(noPadding), RecordStatus::kOpened);

  std::string lowBits = text;  // the 406th character's low four bits are dropped
  lowBits[405] = base64CharOf(base64ValueOf(text[405]) ^ 0x0F);
  EXPECT_EQ(open(lowBits), RecordStatus::kOpened);

  // Every character outside the alphabet decodes like "/".
  for (std::size_t i = 0; i < 404; ++i) {
    if (text[i] != '/') continue;
    std::string lenient = text;
    lenient[i] = '-';
    EXPECT_EQ(open(lenient), RecordStatus::kOpened) << i;
    break;
  }
}

TEST_F(RecordEnvelope, EarlyPaddingEndsDecoding) {
  std::string early = text;
  early[200] = '=';
  EXPECT_EQ(open(early), RecordStatus::kDamaged);

}

TEST_F(RecordEnvelope, RecordOfAnotherKeyIsDamaged) {
  EXPECT_EQ(open(text, kOtherKey), RecordStatus::kDamaged);
  EXPECT_EQ(open(text, RecordKey{}), RecordStatus::kDamaged);
}

}  // namespace
}  // namespace quorvin
