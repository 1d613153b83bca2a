// Target (b): the envelope's opening of a record text whose digest the harness
// computes itself, so that every input passes the seal and reaches the
// decryption, the padding check and the field map.
//
// Input layout (zeros past the end):
//   272 bytes  the record ciphertext
//   u8         flags: bits 0-1 the key (0 the fuzz key, 1 the zero key, 2 the
//              16 key bytes below), bit 2 rewrite the characters that carry no
//              sealed byte, bit 3 change one character of the first 405
//   u8 u8      the rewrite: two characters, or a position and a character
//   16 bytes   a key
//   i64        the clock of a second seal
#include "fuzz_support.h"
#include "input_flags.h"
#include "src/primitives/base64.h"
#include "src/primitives/bigendian.h"
#include "src/primitives/secure.h"

namespace quorvin::fuzz {

namespace {

using namespace open_record_flags;
constexpr uint8_t kUntouched = 0x5A;

RecordKey keyOf(uint8_t choice, const uint8_t bytes[16]) {
  if (choice == kFuzzKey) return fuzzKey();
  RecordKey key{};
  if (choice == kZeroKey) return key;
  for (int32_t i = 0; i < 4; ++i) key.words[i] = getU32BE(bytes, 4 * i);
  return key;
}

bool sameRecord(const TokenRecord& a, const TokenRecord& b) {
  return sameOpaqueMembers(a, b) && a.drift == b.drift && a.lastMatchTime == b.lastMatchTime &&
         a.acceptCount == b.acceptCount && a.lastAcceptTime == b.lastAcceptTime &&
         a.rejectCount == b.rejectCount && a.lastRejectTime == b.lastRejectTime;
}

struct Opened {
  RecordStatus status;
  uint8_t plaintext[kRecordPlaintextSize];
  TokenRecord record;
};

// Opens |text| into storage filled with a marker, and traps when a damaged
// record wrote anything.
void openInto(const RecordKey& key, const char* text, Opened& opened) {
  std::memset(opened.plaintext, kUntouched, sizeof opened.plaintext);
  std::memset(&opened.record, kUntouched, sizeof opened.record);
  opened.status = openRecord(key, text, opened.plaintext, opened.record);
  QUORVIN_FUZZ_REQUIRE(opened.status == RecordStatus::kOpened || opened.status == RecordStatus::kDamaged);
  if (opened.status == RecordStatus::kDamaged) {
    TokenRecord marker;
    std::memset(&marker, kUntouched, sizeof marker);
    for (uint8_t byte : opened.plaintext) QUORVIN_FUZZ_REQUIRE(byte == kUntouched);
    QUORVIN_FUZZ_REQUIRE(std::memcmp(&opened.record, &marker, sizeof marker) == 0);
  }
}

}  // namespace

int runOpenRecordInput(const uint8_t* data, std::size_t size) {
  Reader in{data, size};
  uint8_t ciphertext[kRecordCiphertextSize];
  in.bytes(ciphertext, sizeof ciphertext);
  const uint8_t flags = in.u8();
  const uint8_t first = in.u8(), second = in.u8();
  uint8_t keyBytes[16];
  in.bytes(keyBytes, sizeof keyBytes);
  const int64_t resealClock = in.i64();
  const RecordKey key = keyOf(flags & kKeyMask, keyBytes);

  char text[kRecordTextSize];
  sealCiphertext(ciphertext, text);
  Opened opened;
  openInto(key, text, opened);

  // The reference decides: a record opens exactly when its padding block
  // decrypts to seven zero bytes and the value 8, and then holds these bytes.
  uint8_t expected[kRecordCiphertextSize - kCipherBlockSize];
  referenceDecrypt(key, ciphertext, expected);
  const bool paddingWhole = referencePaddingWhole(expected);
  QUORVIN_FUZZ_REQUIRE((opened.status == RecordStatus::kOpened) == paddingWhole);
  if (paddingWhole) {
    QUORVIN_FUZZ_REQUIRE(std::memcmp(opened.plaintext, expected, kRecordPlaintextSize) == 0);
    QUORVIN_FUZZ_REQUIRE(sameRecord(opened.record, referenceFields(expected)));
  }

  if (flags & kRewriteTail) {
    // Characters 406 and 407 carry no sealed byte, nor do the low four bits of
    // character 405's value: rewriting them changes nothing.
    char variant[kRecordTextSize];
    std::memcpy(variant, text, sizeof variant);
    const uint32_t kept = base64ValueOf(variant[405]) & 0x30;
    variant[405] = base64CharOf(kept | (first & 15u));
    variant[406] = second == 0 ? '=' : static_cast<char>(second);
    variant[407] = first == 0 ? '=' : static_cast<char>(first);
    Opened again;
    openInto(key, variant, again);
    QUORVIN_FUZZ_REQUIRE(again.status == opened.status);
    if (again.status == RecordStatus::kOpened) {
      QUORVIN_FUZZ_REQUIRE(std::memcmp(again.plaintext, opened.plaintext, kRecordPlaintextSize) == 0);
      QUORVIN_FUZZ_REQUIRE(sameRecord(again.record, opened.record));
    }
    secureWipe(&again, sizeof again);
  }

  if (flags & kChangeCharacter) {
    // Any other alphabet character among the first 405 changes a sealed byte.
    char variant[kRecordTextSize];
    std::memcpy(variant, text, sizeof variant);
    const std::size_t at = first % 405u;
    const uint32_t value = base64ValueOf(variant[at]);
    variant[at] = base64CharOf(value + 1 + second % 63u);
    Opened changed;
    openInto(key, variant, changed);
    QUORVIN_FUZZ_REQUIRE(changed.status == RecordStatus::kDamaged);
  }

  if (opened.status == RecordStatus::kOpened) {
    // Sealing again at another second and opening gives back the same bytes.
    uint8_t plaintext[kRecordPlaintextSize];
    std::memcpy(plaintext, opened.plaintext, sizeof plaintext);
    char resealed[kRecordTextSize + kGuardSize];
    std::memset(resealed + kRecordTextSize, kGuardByte, kGuardSize);
    QUORVIN_FUZZ_REQUIRE(sealRecord(key, resealClock, plaintext, resealed, opened.record) ==
                         static_cast<int32_t>(kRecordTextLength));
    requireGuard(reinterpret_cast<uint8_t*>(resealed) + kRecordTextSize);
    QUORVIN_FUZZ_REQUIRE(std::memcmp(plaintext, opened.plaintext, sizeof plaintext) == 0);
    Opened back;
    openInto(key, resealed, back);
    QUORVIN_FUZZ_REQUIRE(back.status == RecordStatus::kOpened);
    QUORVIN_FUZZ_REQUIRE(std::memcmp(back.plaintext, opened.plaintext, kRecordPlaintextSize) == 0);
    uint8_t sealed[kSealedRecordSize];
    QUORVIN_FUZZ_REQUIRE(decodeSealedText(resealed, sealed));
    const uint32_t iv = referenceIvValue(static_cast<uint32_t>(static_cast<uint64_t>(resealClock)));
    for (int word = 0; word < 2; ++word) {
      QUORVIN_FUZZ_REQUIRE(sealed[4 * word] == 0 && sealed[4 * word + 1] == 0);
      QUORVIN_FUZZ_REQUIRE(sealed[4 * word + 2] == (iv >> 8) && sealed[4 * word + 3] == (iv & 0xFF));
    }
    secureWipe(plaintext, sizeof plaintext);
    secureWipe(&back, sizeof back);
  }

  const int result = opened.status == RecordStatus::kOpened ? 1 : -3;
  secureWipe(&opened, sizeof opened);
  secureWipe(expected, sizeof expected);
  return result;
}

}  // namespace quorvin::fuzz
