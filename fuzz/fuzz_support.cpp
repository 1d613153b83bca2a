/*
 * Gives the fuzz targets a second implementation of the record format and passcode search to hold
 * the library against. The reference functions decode, decrypt and parse a sealed record with
 * their own arithmetic, while the candidate functions call the library's generators to get the
 * text expected for a counter. checkVerifiedOutput joins most of them: it takes one finished call,
 * unseals its output step by step and compares the record before and after. The functions share no
 * mutable state, but loadFuzzKeyIntoExports changes the process environment and must run before an
 * export relies on the key.
 */
#include "fuzz_support.h"

#include <openssl/sha.h>

#include <cstdlib>

#include "src/passcode/candidate_batch.h"
#include "src/passcode/passcode_generator.h"
#include "src/primitives/hex.h"
#include "quorvin.h"

namespace quorvin::fuzz {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Each byte is widened to uint32_t before its shift; as a promoted int, a high byte of 0x80 or
// more would be shifted into the sign bit.
uint32_t be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

uint64_t be64(const uint8_t* p) { return uint64_t{be32(p)} << 32 | be32(p + 4); }

void putBe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// strchr also finds the terminating NUL, which would give 64, so '\0' is ruled out explicitly.
// Characters outside the alphabet, '=' among them, give -1.
int alphabetValue(char c) {
  const char* at = std::strchr(kAlphabet, c);
  return c != '\0' && at != nullptr ? static_cast<int>(at - kAlphabet) : -1;
}

int32_t stepOf(int64_t clock) { return static_cast<int32_t>(clock / 60); }

}  // namespace

// Tells whether referenceFirstMatch could try this offset at all. Offset 0 is tried whatever the
// window, even a negative one; others must lie within window steps of the drift. With drift 5 and
// window 2 that leaves 0 and 3 to 7.
bool reachableInSearch(int32_t offset, int32_t drift, int32_t window) {
  if (offset == 0) return true;
  if (window < 0) return false;
  const int32_t distance = sub32(offset, drift);
  // Taken in 64 bits because negating INT32_MIN does not fit in an int32_t.
  const int64_t magnitude = distance < 0 ? -int64_t{distance} : int64_t{distance};
  return magnitude <= int64_t{window};
}

// Strict decoder for text of exactly one length: 406 characters carry 2436 bits, which is 304
// bytes and 4 spare bits, and two '=' complete the last group. The caller must supply at least 408
// readable characters, since the padding is looked at first.
bool decodeSealedText(const char* text, uint8_t out[kSealedRecordSize]) {
  if (text[406] != '=' || text[407] != '=') return false;
  uint32_t bits = 0;
  int held = 0;
  std::size_t written = 0;
  for (int i = 0; i < 406; ++i) {
    const int v = alphabetValue(text[i]);
    if (v < 0) return false;
    // Older bits fall off the top of the word; only the lowest held bits still matter, and held
    // never exceeds 12 here.
    bits = bits << 6 | static_cast<uint32_t>(v);
    held += 6;
    if (held >= 8) {
      held -= 8;
      out[written++] = static_cast<uint8_t>(bits >> held);
    }
  }
  // The 4 bits left over after the last byte are zero in a canonical encoding.
  return written == kSealedRecordSize && (bits & ((1u << held) - 1)) == 0;
}

RecordKey fuzzKey() {
  RecordKey key{};
  uint8_t bytes[16];
  int32_t count = 0;
  hexDecode(bytes, kFuzzKeyText, &count);
  // The key words are big-endian: the first four decoded bytes form word 0, most significant byte
  // first.
  for (int i = 0; i < 4; ++i) key.words[i] = be32(bytes + 4 * i);
  return key;
}

// Replaces any key already in the environment and drops the key file setting, so that
// Quorvin_SysInit has only the fuzz key to load. Both changes must come before that call.
void loadFuzzKeyIntoExports() {
  setenv("QUORVIN_RECORD_KEY", kFuzzKeyText, 1);
  unsetenv("QUORVIN_RECORD_KEY_FILE");
  QUORVIN_FUZZ_REQUIRE(Quorvin_SysInit() == 1);
}

// One step of a linear congruential generator, wrapping modulo 2^32, of which bits 16 to 30 are
// kept. A clock of 0 gives 38 and a clock of 1 gives 41.
uint32_t referenceIvValue(uint32_t clockSeconds) {
  return ((clockSeconds * 214013u + 2531011u) >> 16) & 0x7FFFu;
}

// Undoes CBC chaining over 8-byte blocks. Block 0 is the IV and yields no output, so the result is
// one block shorter than the ciphertext and still ends with the padding.
void referenceDecrypt(const RecordKey& key, const uint8_t ciphertext[kRecordCiphertextSize],
                      uint8_t plaintext[kRecordCiphertextSize - kCipherBlockSize]) {
  const uint32_t* k = key.words;
  for (std::size_t block = 1; block < kRecordCiphertextSize / 8; ++block) {
    uint32_t y = be32(ciphertext + 8 * block), z = be32(ciphertext + 8 * block + 4);
    // Decryption starts from the sum that encryption ends with, sixteen deltas, and counts down to
    // zero.
    uint32_t sum = 0x9E3779B9u * 16u;
    for (int round = 0; round < 16; ++round) {
      // The half-rounds run in the reverse of encryption order, z before y. The sum is XORed into
      // y alone and the key word is then added, which differs from the usual XTEA grouping, so a
      // stock routine would not give the same bytes.
      z -= ((y << 4) ^ (y >> 5)) + (y ^ sum) + k[(sum >> 11) & 3];
      sum -= 0x9E3779B9u;
      y -= ((z << 4) ^ (z >> 5)) + (z ^ sum) + k[sum & 3];
    }
    putBe32(plaintext + 8 * (block - 1), y ^ be32(ciphertext + 8 * (block - 1)));
    putBe32(plaintext + 8 * (block - 1) + 4, z ^ be32(ciphertext + 8 * (block - 1) + 4));
  }
}

// Expects one whole block of padding after the plaintext: seven zeros, then the count 8.
bool referencePaddingWhole(const uint8_t decrypted[kRecordCiphertextSize - kCipherBlockSize]) {
  static constexpr uint8_t kPadding[8] = {0, 0, 0, 0, 0, 0, 0, 8};
  return std::memcmp(decrypted + kRecordPlaintextSize, kPadding, sizeof kPadding) == 0;
}

// Reads big-endian members at fixed, mostly unaligned offsets, hence byte by byte. Bytes 0 to 7,
// 25 to 56 and everything from 162 on have no member here; samePassThroughBytes compares those
// raw.
TokenRecord referenceFields(const uint8_t p[kRecordPlaintextSize]) {
  TokenRecord r{};
  r.opaque8 = be64(p + 8);
  r.opaque16 = p[16];
  r.opaque17 = be64(p + 17);
  r.opaque57 = be64(p + 57);
  r.opaque65 = be64(p + 65);
  r.opaque73 = be64(p + 73);
  r.opaque81 = p[81];
  r.drift = static_cast<int32_t>(be32(p + 82));
  r.lastMatchTime = static_cast<int64_t>(be64(p + 86));
  r.acceptCount = be64(p + 94);
  r.lastAcceptTime = static_cast<int64_t>(be64(p + 102));
  r.rejectCount = be64(p + 110);
  r.lastRejectTime = static_cast<int64_t>(be64(p + 118));
  r.opaque126 = be64(p + 126);
  r.opaque134 = be64(p + 134);
  r.opaque142 = be64(p + 142);
  r.opaque150 = be64(p + 150);
  r.opaque158 = be32(p + 158);
  return r;
}

// Missing bytes of the last group count as zero and their characters become '='. For 304 bytes the
// last group holds one byte, giving 408 characters ending in "==". No NUL is written;
// sealCiphertext adds it.
void referenceBase64(const uint8_t* data, std::size_t count, char* out) {
  std::size_t o = 0;
  for (std::size_t i = 0; i < count; i += 3) {
    const uint32_t b0 = data[i];
    const uint32_t b1 = i + 1 < count ? data[i + 1] : 0;
    const uint32_t b2 = i + 2 < count ? data[i + 2] : 0;
    const uint32_t group = b0 << 16 | b1 << 8 | b2;
    out[o++] = kAlphabet[group >> 18];
    out[o++] = kAlphabet[(group >> 12) & 63];
    out[o++] = i + 1 < count ? kAlphabet[(group >> 6) & 63] : '=';
    out[o++] = i + 2 < count ? kAlphabet[group & 63] : '=';
  }
}

// Seals any ciphertext bytes, well formed or not, with a digest that matches them. The digest
// covers the whole ciphertext, its IV block included, and needs no key.
void sealCiphertext(const uint8_t ciphertext[kRecordCiphertextSize], char text[kRecordTextSize]) {
  uint8_t sealed[kSealedRecordSize];
  std::memcpy(sealed, ciphertext, kRecordCiphertextSize);
  SHA256(sealed, kRecordCiphertextSize, sealed + kRecordDigestOffset);
  referenceBase64(sealed, kSealedRecordSize, text);
  text[kRecordTextLength] = '\0';
}

// Leaves out the drift, the times and the counts, the members a verification may change. Together
// with samePassThroughBytes it covers every plaintext byte except 82 to 125.
bool sameOpaqueMembers(const TokenRecord& a, const TokenRecord& b) {
  return a.opaque8 == b.opaque8 && a.opaque16 == b.opaque16 && a.opaque17 == b.opaque17 &&
         a.opaque57 == b.opaque57 && a.opaque65 == b.opaque65 && a.opaque73 == b.opaque73 &&
         a.opaque81 == b.opaque81 && a.opaque126 == b.opaque126 && a.opaque134 == b.opaque134 &&
         a.opaque142 == b.opaque142 && a.opaque150 == b.opaque150 && a.opaque158 == b.opaque158;
}

bool samePassThroughBytes(const uint8_t a[kRecordPlaintextSize], const uint8_t b[kRecordPlaintextSize]) {
  return std::memcmp(a, b, 8) == 0 && a[16] == b[16] && std::memcmp(a + 25, b + 25, 32) == 0 &&
         a[81] == b[81] && std::memcmp(a + 162, b + 162, kRecordPlaintextSize - 162) == 0;
}

// The generator takes its seed as hex text, so the raw bytes are encoded first. Zeroing the buffer
// leaves no stale bytes behind a short text. Returns false when the generator refuses the counter,
// and then out holds no usable candidate.
bool candidateText(const uint8_t plaintext[kRecordPlaintextSize], int32_t counter, bool hashed,
                   char out[kCandidateBufferSize]) {
  char seedHex[2 * kRecordSeedSize + 1];
  hexEncodeUpper(seedHex, plaintext + kSeedOffset, kRecordSeedSize);
  std::memset(out, 0, kCandidateBufferSize);
  if (!generatePasscode(out, seedHex, counter, 0)) return false;
  if (hashed) hashPasscode(out);
  return true;
}

// Gets the code from the portable batch computation, as a batch of one counter, instead of
// generatePasscode. Unlike candidateText it has no way to report a refused counter.
void rawCandidateText(const uint8_t plaintext[kRecordPlaintextSize], int32_t counter, bool hashed,
                      char out[kCandidateBufferSize]) {
  CandidateBatch batch;
  computeCandidatesPortable(batch, plaintext + kSeedOffset, &counter, 1, false);
  std::memset(out, 0, kCandidateBufferSize);
  formatPasscode(out, batch.codes[0]);
  if (hashed) hashPasscode(out);
}

// A match must lie strictly later than the last one, both counted in minute steps. With
// lastMatchTime 6000 and drift 2 the old position is 102: step 101 with offset 1 is a replay, with
// offset 2 it is allowed.
bool replayAllows(const TokenRecord& record, int32_t timeStep, int32_t matchOffset) {
  const int64_t oldPosition = record.lastMatchTime / 60 + int64_t{record.drift};
  return oldPosition < int64_t{add32(timeStep, matchOffset)};
}

// Plain one-at-a-time search that fixes which offset wins when several would match. With drift 5
// and window 2 it tries 0, 5, 5, 4, 6, 3, 7. A counter the generator refuses counts as no match,
// and *offset is written only on success.
bool referenceFirstMatch(const uint8_t plaintext[kRecordPlaintextSize], int32_t timeStep,
                         int32_t drift, int32_t window, const char* passcode, bool hashed,
                         int32_t* offset) {
  auto matches = [&](int32_t o) {
    char candidate[kCandidateBufferSize];
    if (!candidateText(plaintext, add32(timeStep, o), hashed, candidate) || std::strcmp(candidate, passcode) != 0)
      return false;
    *offset = o;
    return true;
  };
  // Offset 0 first, then drift - k and drift + k for k = 0 up to the window.
  if (matches(0)) return true;
  // A 64-bit counter lets the loop end when window is INT32_MAX; a negative window skips it,
  // leaving only offset 0.
  for (int64_t k = 0; k <= window; ++k) {
    const auto step = static_cast<int32_t>(k);
    if (matches(sub32(drift, step))) return true;
    if (matches(add32(drift, step))) return true;
  }
  return false;
}

// Names are matched exactly and an unknown one gives nullptr, which the caller must check before
// calling. A new target can be found by name only once it has a line here.
TargetRun runOfTarget(const char* target) {
  if (std::strcmp(target, "exports") == 0) return runExportsInput;
  if (std::strcmp(target, "open_record") == 0) return runOpenRecordInput;
  if (std::strcmp(target, "sealed_verify") == 0) return runSealedVerifyInput;
  if (std::strcmp(target, "service_request") == 0) return runServiceRequestInput;
  if (std::strcmp(target, "pam_answer") == 0) return runPamAnswerInput;
  if (std::strcmp(target, "pam_typed") == 0) return runPamTypedInput;
  if (std::strcmp(target, "typed_split") == 0) return runTypedSplitInput;
  if (std::strcmp(target, "next_passcode_state") == 0) return runNextPasscodeStateInput;
  if (std::strcmp(target, "origin_text") == 0) return runOriginTextInput;
  if (std::strcmp(target, "oath_record") == 0) return runOathRecordInput;
  if (std::strcmp(target, "import_usersfile") == 0) return runImportUsersfileInput;
  if (std::strcmp(target, "import_google_authenticator") == 0) return runImportGoogleAuthenticatorInput;
  if (std::strcmp(target, "import_otpauth") == 0) return runImportOtpauthInput;
  if (std::strcmp(target, "import_pskc") == 0) return runImportPskcInput;
  if (std::strcmp(target, "console_body") == 0) return runConsoleBodyInput;
  if (std::strcmp(target, "enrol_list") == 0) return runEnrolListInput;
  return nullptr;
}

void requireZero(const void* p, std::size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(p);
  for (std::size_t i = 0; i < size; ++i) QUORVIN_FUZZ_REQUIRE(bytes[i] == 0);
}

void requireGuard(const uint8_t* guard) {
  for (std::size_t i = 0; i < kGuardSize; ++i) QUORVIN_FUZZ_REQUIRE(guard[i] == kGuardByte);
}

// Checks a call that reached a verdict, accepted or rejected; calls answered with an error code
// leave no record to check. The steps build on each other: the text must decode before its digest,
// IV and fields mean anything.
void checkVerifiedOutput(const VerifiedCall& call) {
  // Comes first because the next two checks index the buffer up to the record text's size, and the
  // subtraction would wrap for a smaller capacity.
  QUORVIN_FUZZ_REQUIRE(call.outCapacity >= static_cast<int>(kRecordTextSize));
  QUORVIN_FUZZ_REQUIRE(call.out[kRecordTextLength] == '\0');
  requireZero(call.out + kRecordTextSize, static_cast<std::size_t>(call.outCapacity) - kRecordTextSize);

  // The text is the canonical encoding of a sealed record with a true digest.
  uint8_t sealed[kSealedRecordSize];
  QUORVIN_FUZZ_REQUIRE(decodeSealedText(call.out, sealed));
  uint8_t digest[32];
  SHA256(sealed, kRecordCiphertextSize, digest);
  QUORVIN_FUZZ_REQUIRE(std::memcmp(digest, sealed + kRecordDigestOffset, 32) == 0);

  // The IV comes from a clock reading of the call.
  QUORVIN_FUZZ_REQUIRE(be32(sealed) == be32(sealed + 4));
  bool ivFromCall = false;
  // Both ends of the clock range are included. Leaving at clockHigh before the increment keeps t
  // from overflowing even at the largest value.
  for (int64_t t = call.clockLow; !ivFromCall; ++t) {
    ivFromCall = be32(sealed) == referenceIvValue(static_cast<uint32_t>(static_cast<uint64_t>(t)));
    if (t == call.clockHigh) break;
  }
  QUORVIN_FUZZ_REQUIRE(ivFromCall);

  uint8_t after[kRecordCiphertextSize - kCipherBlockSize];
  referenceDecrypt(*call.key, sealed, after);
  QUORVIN_FUZZ_REQUIRE(referencePaddingWhole(after));

  // The library opens what it sealed, to the same bytes.
  uint8_t reopened[kRecordPlaintextSize];
  TokenRecord reopenedRecord{};
  // Ties the two implementations together: the library's own opening must agree with the reference
  // decryption used for the remaining checks.
  QUORVIN_FUZZ_REQUIRE(openRecord(*call.key, call.out, reopened, reopenedRecord) == RecordStatus::kOpened);
  QUORVIN_FUZZ_REQUIRE(std::memcmp(reopened, after, kRecordPlaintextSize) == 0);

  QUORVIN_FUZZ_REQUIRE(samePassThroughBytes(call.before, after));
  const TokenRecord& old = *call.record;
  const TokenRecord now = referenceFields(after);
  QUORVIN_FUZZ_REQUIRE(sameOpaqueMembers(old, now));

  if (call.accepted) {
    QUORVIN_FUZZ_REQUIRE(now.acceptCount == old.acceptCount + 1);
    QUORVIN_FUZZ_REQUIRE(now.rejectCount == old.rejectCount);
    QUORVIN_FUZZ_REQUIRE(now.lastRejectTime == old.lastRejectTime);
    QUORVIN_FUZZ_REQUIRE(now.lastMatchTime == now.lastAcceptTime);
    QUORVIN_FUZZ_REQUIRE(now.lastMatchTime >= call.clockLow && now.lastMatchTime <= call.clockHigh);
    // The step comes from the time the call stored, not from clockLow or clockHigh, so the check
    // holds even if the minute turned during the call.
    const int32_t timeStep = stepOf(now.lastMatchTime);
    const int32_t counter = add32(timeStep, now.drift);
    QUORVIN_FUZZ_REQUIRE(counter >= 0);
    char candidate[kCandidateBufferSize];
    // The stored drift must point at the counter whose passcode was given. A stored time of 6000
    // with drift -1 means counter 99.
    QUORVIN_FUZZ_REQUIRE(candidateText(call.before, counter, call.hashed, candidate));
    QUORVIN_FUZZ_REQUIRE(std::strcmp(candidate, call.passcode) == 0);
    // Replay and reach are judged against the old record, since the new one already holds this
    // match as its latest.
    QUORVIN_FUZZ_REQUIRE(replayAllows(old, timeStep, now.drift));
    QUORVIN_FUZZ_REQUIRE(reachableInSearch(now.drift, old.drift, call.window));
  } else {
    // A rejection may touch only its own count and time; moving the drift or the last match would
    // alter which passcodes later calls accept.
    QUORVIN_FUZZ_REQUIRE(now.rejectCount == old.rejectCount + 1);
    QUORVIN_FUZZ_REQUIRE(now.lastRejectTime >= call.clockLow && now.lastRejectTime <= call.clockHigh);
    QUORVIN_FUZZ_REQUIRE(now.drift == old.drift);
    QUORVIN_FUZZ_REQUIRE(now.lastMatchTime == old.lastMatchTime);
    QUORVIN_FUZZ_REQUIRE(now.acceptCount == old.acceptCount);
    QUORVIN_FUZZ_REQUIRE(now.lastAcceptTime == old.lastAcceptTime);
  }
}

}  // namespace quorvin::fuzz
