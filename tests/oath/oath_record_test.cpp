// The OATH record's sealed text: what opens, and that every change to any
// part of it, another key, another token and every plaintext the format
// does not allow are refused without writing the record.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "oath/oath_record_envelope.h"
#include "src/primitives/base64.h"
#include "src/primitives/bigendian.h"
#include "test_support.h"

namespace quorvin::oath {
namespace {

const RecordKey kKey = test::keyFromHex("00112233445566778899AABBCCDDEEFF");
const uint8_t kNonce[kOathNonceSize] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

OathRecord totpRecord() {
  OathRecord r;
  r.kind = OathKind::kTotp;
  r.parameters = {OathAlgorithm::kSha256, 8, 60};
  r.secretSize = 32;
  for (uint8_t i = 0; i < 32; ++i) r.secret[i] = static_cast<uint8_t>(0xA0 + i);
  r.lastStep = 28333333;
  r.drift = -2;
  return r;
}

OathRecord hotpRecord() {
  OathRecord r;
  r.kind = OathKind::kHotp;
  r.parameters = {OathAlgorithm::kSha1, 6, 30};
  r.secretSize = 20;
  std::memcpy(r.secret, "12345678901234567890", 20);
  r.counter = 41;
  return r;
}

bool sameRecord(const OathRecord& a, const OathRecord& b) {
  return a.kind == b.kind && a.parameters.algorithm == b.parameters.algorithm &&
         a.parameters.digits == b.parameters.digits && a.parameters.period == b.parameters.period &&
         a.secretSize == b.secretSize && std::memcmp(a.secret, b.secret, kMaxSecretSize) == 0 &&
         a.counter == b.counter && a.lastStep == b.lastStep && a.drift == b.drift;
}

// A record filled with a marker, to show that a refusal writes nothing.
OathRecord marker() {
  OathRecord r = hotpRecord();
  r.counter = 0x5A5A5A5A;
  return r;
}

TEST(OathRecord, SealsAndOpensBothKinds) {
  for (const OathRecord& record : {totpRecord(), hotpRecord()}) {
    const std::string text = sealOathRecord(kKey, "alice", record, kNonce);
    ASSERT_EQ(text.size(), kOathRecordTextLength);
    EXPECT_EQ(text.substr(0, 6), "oath1:");
    OathRecord opened;
    ASSERT_EQ(openOathRecord(kKey, "alice", text, opened), OathOpenStatus::kOpened);
    EXPECT_TRUE(sameRecord(opened, record));
    // A fresh nonce each time: two seals of one record differ and both open.
    const std::string a = sealOathRecordFresh(kKey, "alice", record);
    const std::string b = sealOathRecordFresh(kKey, "alice", record);
    EXPECT_NE(a, b);
    EXPECT_EQ(openOathRecord(kKey, "alice", a, opened), OathOpenStatus::kOpened);
    EXPECT_EQ(openOathRecord(kKey, "alice", b, opened), OathOpenStatus::kOpened);
  }
}

TEST(OathRecord, TheSecretIsNotInTheText) {
  const OathRecord record = hotpRecord();
  const std::string text = sealOathRecord(kKey, "alice", record, kNonce);
  EXPECT_EQ(text.find("MTIzNDU2Nzg5MDEyMzQ1Njc4OTA"), std::string::npos);
  uint8_t decoded[200] = {};
  base64Decode(text.data() + 6, static_cast<int32_t>(text.size() - 6), decoded);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(decoded), sizeof decoded).find("1234567890"), std::string::npos);
}

TEST(OathRecord, RefusesEveryChangedCharacter) {
  const std::string text = sealOathRecord(kKey, "alice", totpRecord(), kNonce);
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Every position of the prefix, the nonce, the ciphertext, the tag and the
  // padding, each changed to another alphabet character and to a stranger.
  for (std::size_t at = 0; at < text.size(); ++at) {
    for (const char replacement : {alphabet[(alphabet.find(text[at]) + 1) % 64], '*', ' ', '\n', '='}) {
      if (replacement == text[at]) continue;
      std::string changed = text;
      changed[at] = replacement;
      OathRecord out = marker();
      EXPECT_EQ(openOathRecord(kKey, "alice", changed, out), OathOpenStatus::kDamaged)
          << "position " << at << " as '" << replacement << "'";
      EXPECT_TRUE(sameRecord(out, marker()));
    }
  }
}

TEST(OathRecord, RefusesTheWrongShapeKeyOrToken) {
  const std::string text = sealOathRecord(kKey, "alice", totpRecord(), kNonce);
  struct Case {
    const char* what;
    std::string text;
    RecordKey key;
    std::string token;
  };
  const Case cases[] = {
      {"empty", "", kKey, "alice"},
      {"the prefix alone", "oath1:", kKey, "alice"},
      {"one character short", text.substr(0, text.size() - 1), kKey, "alice"},
      {"one character more", text + "=", kKey, "alice"},
      {"a trailing newline", text + "\n", kKey, "alice"},
      {"a leading space", " " + text.substr(0, text.size() - 1), kKey, "alice"},
      {"another version", "oath2:" + text.substr(6), kKey, "alice"},
      {"the prefix in capitals", "OATH1:" + text.substr(6), kKey, "alice"},
      {"another key", text, test::keyFromHex("00112233445566778899AABBCCDDEEFE"), "alice"},
      {"another token", text, kKey, "alicf"},
      {"a token with a suffix", text, kKey, "alice2"},
      {"no token", text, kKey, ""},
  };
  for (const Case& c : cases) {
    OathRecord out = marker();
    EXPECT_EQ(openOathRecord(c.key, c.token, c.text, out), OathOpenStatus::kDamaged) << c.what;
    EXPECT_TRUE(sameRecord(out, marker())) << c.what;
  }
}

TEST(OathRecord, RefusesPlaintextsTheFormatDoesNotAllow) {
  uint8_t good[kOathPlaintextSize];
  ASSERT_TRUE(writeOathPlaintext(totpRecord(), good));
  uint8_t goodHotp[kOathPlaintextSize];
  ASSERT_TRUE(writeOathPlaintext(hotpRecord(), goodHotp));
  struct Case {
    const char* what;
    bool hotp;
    std::size_t at;  // a field's offset
    std::size_t size;  // 1, 4 or 8 bytes
    uint64_t value;
  };
  // Offsets: version 0, kind 1, algorithm 2, digits 3, period 4..7, secret
  // size 8, secret 9..72, counter 73..80, last step 81..88, drift 89..92.
  const Case cases[] = {
      {"version 0", false, 0, 1, 0},
      {"version 2", false, 0, 1, 2},
      {"kind 0", false, 1, 1, 0},
      {"kind 3", false, 1, 1, 3},
      {"algorithm 0", false, 2, 1, 0},
      {"algorithm 4", false, 2, 1, 4},
      {"7 digits", false, 3, 1, 7},
      {"10 digits", false, 3, 1, 10},
      {"period 0", false, 4, 4, 0},
      {"a period past an hour", false, 4, 4, 3601},
      {"a period of 2^31 + 60", false, 4, 4, 0x8000003Cu},
      {"secret size 9", false, 8, 1, 9},
      {"secret size 65", false, 8, 1, 65},
      {"a byte past the secret", false, 9 + 40, 1, 1},
      {"a TOTP token with a counter", false, 73, 8, 1},
      {"a step below -1", false, 81, 8, static_cast<uint64_t>(-2)},
      {"an HOTP token with a step", true, 81, 8, 0},
      {"an HOTP token with drift", true, 89, 4, 1},
  };
  for (const Case& c : cases) {
    uint8_t plaintext[kOathPlaintextSize];
    std::memcpy(plaintext, c.hotp ? goodHotp : good, sizeof plaintext);
    if (c.size == 1) plaintext[c.at] = static_cast<uint8_t>(c.value);
    if (c.size == 4) putU32BE(plaintext + c.at, static_cast<uint32_t>(c.value));
    if (c.size == 8) putU64BE(plaintext + c.at, c.value);
    const std::string text = sealOathPlaintext(kKey, "alice", plaintext, kNonce);
    ASSERT_EQ(text.size(), kOathRecordTextLength);
    OathRecord out = marker();
    EXPECT_EQ(openOathRecord(kKey, "alice", text, out), OathOpenStatus::kDamaged) << c.what;
    EXPECT_TRUE(sameRecord(out, marker())) << c.what;
  }
  // The unchanged plaintexts open: the table changes one thing each.
  OathRecord out;
  EXPECT_EQ(openOathRecord(kKey, "alice", sealOathPlaintext(kKey, "alice", good, kNonce), out), OathOpenStatus::kOpened);
  EXPECT_EQ(openOathRecord(kKey, "alice", sealOathPlaintext(kKey, "alice", goodHotp, kNonce), out), OathOpenStatus::kOpened);
}

TEST(OathRecord, WritesOnlyWellFormedRecords) {
  OathRecord shortSecret = hotpRecord();
  shortSecret.secretSize = 9;
  OathRecord totpWithCounter = totpRecord();
  totpWithCounter.counter = 1;
  OathRecord sevenDigits = totpRecord();
  sevenDigits.parameters.digits = 7;
  for (const OathRecord* r : {&shortSecret, &totpWithCounter, &sevenDigits})
    EXPECT_EQ(sealOathRecord(kKey, "alice", *r, kNonce), "");
}

}  // namespace
}  // namespace quorvin::oath
