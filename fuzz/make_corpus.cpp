// Writes the seed corpus of the fuzz targets (the hand-written HTTP ones aside): inputs that reach every
// result code, the replay rule, negative counters and the clock's limits. Each
// seed is run through its target before it is written, and the program fails
// when a seed does not give the result it was made for.
//
//   quorvin_fuzz_corpus DIRECTORY    (writes DIRECTORY/exports, ...)
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_support.h"
#include "input_flags.h"
#include "oath/oath_record_envelope.h"
#include "src/passcode/passcode_generator.h"
#include "src/primitives/bigendian.h"
#include "quorvin.h"

namespace quorvin::fuzz {
namespace {

std::filesystem::path corpusRoot;
int failures = 0;

void emit(const char* target, const std::string& name, const Writer& w, int expected) {
  const int result = runOfTarget(target)(w.buffer, w.size);
  if (result != expected) {
    std::fprintf(stderr, "%s/%s gives %d, not %d\n", target, name.c_str(), result, expected);
    ++failures;
    return;
  }
  const auto dir = corpusRoot / target;
  std::filesystem::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char*>(w.buffer),
                                                    static_cast<std::streamsize>(w.size));
}

struct Plain {
  uint8_t bytes[kRecordPlaintextSize];
};

// A plaintext whose every byte differs from its neighbours, so that a byte
// written where it should not be shows, with the usage fields of a token in
// use: |drift|, last match |lastMatch|.
Plain plaintextOf(uint8_t salt, int32_t drift, int64_t lastMatch) {
  Plain p;
  for (std::size_t i = 0; i < kRecordPlaintextSize; ++i) p.bytes[i] = static_cast<uint8_t>(i * 37 + salt);
  putU32BE(p.bytes + field::kDrift, static_cast<uint32_t>(drift));
  putU64BE(p.bytes + field::kLastMatchTime, static_cast<uint64_t>(lastMatch));
  putU64BE(p.bytes + field::kAcceptCount, 41);
  putU64BE(p.bytes + field::kRejectCount, 7);
  return p;
}

std::string sealedText(const RecordKey& key, const Plain& plain) {
  Plain copy = plain;
  char text[kRecordTextSize];
  sealRecord(key, 1700000000, copy.bytes, text, referenceFields(plain.bytes));
  return text;
}

std::string candidateOf(const Plain& plain, int32_t counter, bool hashed) {
  char c[kCandidateBufferSize];
  rawCandidateText(plain.bytes, counter, hashed, c);
  return c;
}

// Target (a).

Writer exportsInput(uint8_t flags, int32_t capacity, int32_t window, int32_t hashed,
                    const std::string& passcode, const std::string& text) {
  Writer w;
  w.u8(flags);
  w.i32(capacity);
  w.i32(window);
  w.i32(hashed);
  w.u8(static_cast<uint8_t>(passcode.size()));
  w.bytes(passcode.data(), passcode.size());
  w.bytes(text.data(), text.size());
  return w;
}

void exportsSeeds() {
  using namespace exports_flags;
  const RecordKey key = fuzzKey();
  const int32_t step = static_cast<int32_t>(kExportsFixedClock / 60);
  const Plain fresh = plaintextOf(3, 0, 0);
  const std::string text = sealedText(key, fresh);
  const std::string right = candidateOf(fresh, step, false);
  const std::string rightHashed = candidateOf(fresh, step, true);
  const std::string ahead = candidateOf(fresh, step + 45, false);
  const std::string wrong = right == "12345678" ? "87654321" : "12345678";

  const char* e = "exports";
  emit(e, "athn-accept", exportsInput(0, 409, 0, 0, right, text), QUORVIN_ATHN_ACCEPTED);
  emit(e, "athn-accept-hashed", exportsInput(0, 1000, 60, 7, rightHashed, text), QUORVIN_ATHN_ACCEPTED);
  emit(e, "athn-accept-ahead", exportsInput(0, 409, 0, 0, ahead, text), QUORVIN_ATHN_ACCEPTED);
  emit(e, "athn-reject", exportsInput(0, 409, 0, 0, wrong, text), QUORVIN_ATHN_REJECTED);
  emit(e, "athn-reject-ahead-narrow", exportsInput(0, 409, 44, 0, ahead, text), QUORVIN_ATHN_REJECTED);
  emit(e, "athn-reject-negative-window", exportsInput(0, 409, -5, 0, ahead, text), QUORVIN_ATHN_REJECTED);
  emit(e, "athn-reject-seven-digits", exportsInput(0, 409, 0, 0, right.substr(0, 7), text), QUORVIN_ATHN_REJECTED);
  emit(e, "athn-reject-plain-as-hashed", exportsInput(0, 409, 0, 1, right, text), QUORVIN_ATHN_REJECTED);
  std::string upper = rightHashed;
  for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'f' ? c - 32 : c);
  emit(e, "athn-reject-upper-hashed", exportsInput(0, 409, 0, 1, upper, text), QUORVIN_ATHN_REJECTED);
  emit(e, "sync-accept", exportsInput(kResync, 409, 0, 0, right, text), QUORVIN_SYNC_ACCEPTED);
  emit(e, "sync-accept-far", exportsInput(kResync, 409, 0, 0, candidateOf(fresh, step - 1400, false), text),
       QUORVIN_SYNC_ACCEPTED);
  emit(e, "sync-reject", exportsInput(kResync, 2000, 1441, 0, wrong, text), QUORVIN_SYNC_REJECTED);
  emit(e, "sync-reject-hashed", exportsInput(kResync, 409, 0, 1, wrong, text), QUORVIN_SYNC_REJECTED);
  emit(e, "athn-real-reject", exportsInput(kRealExport, 409, 0, 0, wrong, text), QUORVIN_ATHN_REJECTED);
  emit(e, "sync-real-reject", exportsInput(kRealExport | kResync, 512, 3, 0, "", text), QUORVIN_SYNC_REJECTED);

  emit(e, "capacity-408", exportsInput(0, 408, 0, 0, right, text), QUORVIN_ERR_BAD_ARGUMENT);
  emit(e, "capacity-0", exportsInput(0, 0, 0, 0, right, text), QUORVIN_ERR_BAD_ARGUMENT);
  emit(e, "capacity-negative", exportsInput(0, -409, 0, 0, right, text), QUORVIN_ERR_BAD_ARGUMENT);
  emit(e, "text-empty", exportsInput(0, 409, 0, 0, right, ""), QUORVIN_ERR_BAD_ARGUMENT);
  emit(e, "text-407", exportsInput(0, 409, 0, 0, right, text.substr(0, 407)), QUORVIN_ERR_BAD_ARGUMENT);
  emit(e, "text-409", exportsInput(kResync, 409, 0, 0, right, text + "A"), QUORVIN_ERR_BAD_ARGUMENT);
  emit(e, "null-record", exportsInput(kNullRecord, 409, 0, 0, right, text), QUORVIN_ERR_BAD_ARGUMENT);
  emit(e, "null-passcode", exportsInput(kNullPasscode, 409, 0, 0, right, text), QUORVIN_ERR_BAD_ARGUMENT);
  emit(e, "null-out", exportsInput(kNullOut | kRealExport, 409, 0, 0, right, text), QUORVIN_ERR_BAD_ARGUMENT);
  emit(e, "aliased", exportsInput(kAliased, 409, 0, 0, right, text), QUORVIN_ERR_BAD_ARGUMENT);
  emit(e, "real-capacity-negative", exportsInput(kRealExport | kResync, -1, 0, 0, right, text), QUORVIN_ERR_BAD_ARGUMENT);

  std::string damaged = text;
  damaged[100] = damaged[100] == 'A' ? 'B' : 'A';
  emit(e, "damaged-character", exportsInput(0, 409, 0, 0, right, damaged), QUORVIN_ERR_RECORD_DAMAGED);
  std::string early = text;
  early[200] = '=';
  emit(e, "damaged-early-end", exportsInput(kResync, 409, 0, 0, right, early), QUORVIN_ERR_RECORD_DAMAGED);
  emit(e, "no-key", exportsInput(kNoKey, 409, 0, 0, right, text), QUORVIN_ERR_RECORD_DAMAGED);
  RecordKey other = key;
  other.words[2] ^= 1;
  emit(e, "other-key", exportsInput(0, 409, 0, 0, right, sealedText(other, fresh)), QUORVIN_ERR_RECORD_DAMAGED);
  emit(e, "real-other-key", exportsInput(kRealExport, 409, 0, 0, right, sealedText(other, fresh)),
       QUORVIN_ERR_RECORD_DAMAGED);
  emit(e, "not-base64", exportsInput(0, 409, 0, 0, right, std::string(408, '#')), QUORVIN_ERR_RECORD_DAMAGED);
}

// Target (b).
Writer openInput(const uint8_t ciphertext[kRecordCiphertextSize], uint8_t flags, uint8_t first,
                 uint8_t second, const RecordKey* keyBytes, int64_t clock) {
  Writer w;
  w.bytes(ciphertext, kRecordCiphertextSize);
  w.u8(flags);
  w.u8(first);
  w.u8(second);
  uint8_t bytes[16] = {};
  if (keyBytes != nullptr)
    for (int i = 0; i < 4; ++i) putU32BE(bytes + 4 * i, keyBytes->words[i]);
  w.bytes(bytes, sizeof bytes);
  w.i64(clock);
  return w;
}

void openRecordSeeds() {
  using namespace open_record_flags;
  const char* o = "open_record";
  const RecordKey key = fuzzKey();
  const RecordKey zero{};
  const RecordKey other{{0xDEADBEEF, 0x01234567, 0x89ABCDEF, 0x0BADF00D}};
  uint8_t ciphertext[kRecordCiphertextSize];

  Plain plain = plaintextOf(9, -3, 1700000000);
  encryptChain(key, 1700000000, plain.bytes, kRecordPlaintextSize, ciphertext);
  emit(o, "opens", openInput(ciphertext, kFuzzKey, 0, 0, nullptr, 1700000060), 1);
  emit(o, "opens-tail-rewritten", openInput(ciphertext, kRewriteTail, 'x', '#', nullptr, 0), 1);
  emit(o, "opens-tail-equals", openInput(ciphertext, kRewriteTail, 0, 0, nullptr, -1), 1);
  emit(o, "opens-one-character-changed", openInput(ciphertext, kChangeCharacter, 17, 5, nullptr, 4294967296 + 60), 1);
  emit(o, "opens-past-2106", openInput(ciphertext, kRewriteTail | kChangeCharacter, 250, 62, nullptr, INT64_MAX), 1);
  // A data block changed after sealing: the padding block still decrypts whole.
  ciphertext[100] ^= 0x40;
  emit(o, "opens-garbled-block", openInput(ciphertext, kFuzzKey, 0, 0, nullptr, INT64_MIN), 1);

  for (std::size_t i = 0; i < kRecordPlaintextSize; ++i) plain.bytes[i] = 0xFF;
  encryptChain(zero, 0, plain.bytes, kRecordPlaintextSize, ciphertext);
  emit(o, "opens-zero-key-all-ones", openInput(ciphertext, kZeroKey, 0, 0, nullptr, 0), 1);
  emit(o, "damaged-zero-key-record-under-fuzz-key", openInput(ciphertext, kFuzzKey, 0, 0, nullptr, 0), -3);

  std::memset(plain.bytes, 0, sizeof plain.bytes);
  encryptChain(other, 4294967295u, plain.bytes, kRecordPlaintextSize, ciphertext);
  emit(o, "opens-given-key-all-zero", openInput(ciphertext, kGivenKey, 1, 2, &other, 2147483648), 1);
  emit(o, "damaged-given-key-other", openInput(ciphertext, kGivenKey, 1, 2, &key, 0), -3);

  // Padding whose low four bits would claim a length other than 256.
  // The first 272 bytes of a 264-byte chain end in a block that decrypts to
  // seven zero bytes and 0x10.
  uint8_t chained[kRecordPlaintextSize + kCipherBlockSize];
  std::memset(chained, 0, sizeof chained);
  chained[kRecordPlaintextSize + 7] = 0x10;
  uint8_t longer[kRecordCiphertextSize + kCipherBlockSize];
  encryptChain(key, 77, chained, static_cast<int32_t>(sizeof chained), longer);
  emit(o, "damaged-padding-length-264", openInput(longer, kFuzzKey, 0, 0, nullptr, 0), -3);
  for (uint8_t& b : ciphertext) b = 0x41;
  emit(o, "damaged-constant", openInput(ciphertext, kChangeCharacter, 0, 0, nullptr, 0), -3);
}

// Target (c).

Writer verifyInput(const Plain& plain, uint8_t flags, int64_t clock, int32_t window, int32_t offset,
                   int32_t driftDelta, int32_t matchDelta, uint8_t extra, const std::string& literal) {
  Writer w;
  w.bytes(plain.bytes, kRecordPlaintextSize);
  w.u8(flags);
  w.i64(clock);
  w.i32(window);
  w.i32(offset);
  w.i32(driftDelta);
  w.i32(matchDelta);
  w.u8(extra);
  w.u8(static_cast<uint8_t>(literal.size()));
  w.bytes(literal.data(), literal.size());
  return w;
}

void sealedVerifySeeds() {
  using namespace sealed_verify_flags;
  const char* v = "sealed_verify";
  const int64_t t = 1797000264;
  const Plain fresh = plaintextOf(5, 0, 0);
  const Plain drifting = plaintextOf(6, 100, t - 3600);
  emit(v, "athn-accept-now", verifyInput(fresh, kOfTimeStep, t, 0, 0, 0, 0, 0, ""), QUORVIN_ATHN_ACCEPTED);
  emit(v, "athn-accept-hashed", verifyInput(fresh, kOfTimeStep | kHashed, t, 0, 0, 0, 0, 91, ""), QUORVIN_ATHN_ACCEPTED);
  emit(v, "athn-reject-replay", verifyInput(fresh, kOfTimeStep | kRecentMatch, t, 0, 0, 0, 0, 0, ""), QUORVIN_ATHN_REJECTED);
  emit(v, "athn-reject-previous-minute", verifyInput(fresh, kOfTimeStep | kRecentMatch, t, 0, -1, 0, 0, 0, ""),
       QUORVIN_ATHN_REJECTED);
  emit(v, "athn-accept-next-minute-after-match", verifyInput(fresh, kOfTimeStep | kRecentMatch, t, 0, 1, 0, 0, 0, ""),
       QUORVIN_ATHN_ACCEPTED);
  emit(v, "athn-accept-drift-ring", verifyInput(drifting, kOfDrift, t, 60, 60, 0, 0, 0, ""), QUORVIN_ATHN_ACCEPTED);
  emit(v, "athn-reject-outside-ring", verifyInput(drifting, kOfDrift, t, 60, -61, 0, 0, 0, ""),
       QUORVIN_ATHN_REJECTED);
  emit(v, "athn-reject-upper-hashed", verifyInput(fresh, kOfTimeStep | kHashed | kUpperCase, t, 0, 0, 0, 0, 0, ""),
       QUORVIN_ATHN_REJECTED);
  emit(v, "athn-reject-other-form", verifyInput(fresh, kOtherForm | kHashed, t, 0, 0, 0, 0, 0, ""),
       QUORVIN_ATHN_REJECTED);
  emit(v, "athn-reject-literal", verifyInput(fresh, kLiteral, t, 0, 0, 0, 0, 0, "0000000 "), QUORVIN_ATHN_REJECTED);
  emit(v, "athn-reject-negative-window", verifyInput(drifting, kOfDrift, t, -1, 0, 0, 0, 0, ""),
       QUORVIN_ATHN_REJECTED);
  emit(v, "sync-accept-far", verifyInput(drifting, kOfDrift | kResync, t, 0, 1440, 0, 0, 0, ""),
       QUORVIN_SYNC_ACCEPTED);
  emit(v, "sync-reject-beyond", verifyInput(drifting, kOfDrift | kResync, t, 0, 1441, 0, 0, 0, ""),
       QUORVIN_SYNC_REJECTED);

  // Counters below zero: a drift near minus the time step, and the passcodes
  // of the negative counters its window reaches.
  emit(v, "athn-reject-negative-counter", verifyInput(fresh, kOfDrift | kDriftNearZeroCounter, t, 60, -20, 5, 0, 0, ""),
       QUORVIN_ATHN_REJECTED);
  emit(v, "athn-accept-counter-zero", verifyInput(fresh, kOfDrift | kDriftNearZeroCounter, t, 60, -5, 5, 0, 0, ""),
       QUORVIN_ATHN_ACCEPTED);
  emit(v, "sync-reject-negative-counter-hashed",
       verifyInput(fresh, kOfDrift | kDriftNearZeroCounter | kResync | kHashed, t, 0, -1000, 0, 0, 0, ""),
       QUORVIN_SYNC_REJECTED);

  // The clock at and past the 32-bit limits, and before 1970.
  const int64_t limits[] = {2147483648 - 61, 2147483647, 2147483648, 2147483648 + 59,
                            4294967295, 4294967296 + 60, INT64_MAX, -61, INT64_MIN};
  int index = 0;
  for (const int64_t clock : limits) {
    const Plain before2038 = plaintextOf(static_cast<uint8_t>(20 + index), 0, 2147483648 - 121);
    const std::string suffix = std::to_string(index++);
    // Before 1970 the counter is negative: no passcode at all.
    const int expectedAccept = clock < 0 ? QUORVIN_SYNC_REJECTED : QUORVIN_SYNC_ACCEPTED;
    emit(v, "sync-clock-limit-" + suffix, verifyInput(before2038, kOfTimeStep | kResync, clock, 0, 0, 0, 0, 0, ""),
         expectedAccept);
    emit(v, "athn-clock-limit-replay-" + suffix,
         verifyInput(before2038, kOfTimeStep | kRecentMatch, clock, 0, 0, 0, 0, 0, ""), QUORVIN_ATHN_REJECTED);
  }
  // A clock whose time step is -2^31: every counter of the plain window is
  // negative, while a drift near 2^31 wraps the counters back to zero.
  const int64_t bottomStep = int64_t{60} * INT32_MIN;
  emit(v, "athn-timestep-bottom", verifyInput(fresh, kOfTimeStep, bottomStep, 60, 0, 0, 0, 0, ""),
       QUORVIN_ATHN_REJECTED);
  emit(v, "athn-timestep-bottom-drift-wrapped",
       verifyInput(fresh, kOfDrift | kDriftNearZeroCounter, bottomStep, 60, -5, 5, 0, 0, ""), QUORVIN_ATHN_ACCEPTED);
  emit(v, "athn-clock32-wrapped", verifyInput(fresh, kOfTimeStep | kClock32, 4294967296 + 1797000264, 0, 0, 0, 0, 0, ""),
       QUORVIN_ATHN_ACCEPTED);
}

// The state target's seeds: a state that holds, the same with one digit
// changed, and texts that are no state.
void nextPasscodeStateSeeds() {
  const char* t = "next_passcode_state";
  const auto text = [](const std::string& s) {
    Writer w;
    w.bytes(s.data(), s.size());
    return w;
  };
  const std::string holds = nextPasscodeStateSeed(28333453, 1700000120);
  emit(t, "holds", text(holds), 2);
  std::string changed = holds;
  changed[95] = changed[95] == '0' ? '1' : '0';
  emit(t, "one-digit-changed", text(changed), 1);
  std::string upper = holds;
  for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'f' ? c - 'a' + 'A' : c);
  emit(t, "upper-case", text(upper), 0);
  emit(t, "radius-octets", text("0x" + holds), 0);
  emit(t, "short", text(holds.substr(0, 95)), 0);
  const std::string user = userNextPasscodeStateSeed(28333453, 1700000120);
  emit(t, "user-holds", text(user), 2);
  std::string userChanged = user;
  userChanged[40] = userChanged[40] == '0' ? '1' : '0';
  emit(t, "user-tag-changed", text(userChanged), 1);
}

}  // namespace
}  // namespace quorvin::fuzz

namespace quorvin::fuzz {
namespace {

// The OATH record target.

struct OathSeed {
  uint8_t flags = 0;
  oath::OathRecord record;
  std::string token = "alice";
  std::string typed;
  int64_t codeOffset = 0;
  int64_t clock = 1800000000;
  int32_t window = 1, lookAhead = 10;
  uint8_t changeAt = 0, changeTo = 0;
};

Writer oathRecordInput(const OathSeed& seed, const uint8_t* plaintext = nullptr) {
  Writer w;
  w.u8(seed.flags);
  uint8_t bytes[oath::kOathPlaintextSize] = {};
  if (plaintext != nullptr) std::memcpy(bytes, plaintext, sizeof bytes);
  else oath::writeOathPlaintext(seed.record, bytes);
  w.bytes(bytes, sizeof bytes);
  const uint8_t nonce[oath::kOathNonceSize] = {7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4};
  w.bytes(nonce, sizeof nonce);
  w.u8(static_cast<uint8_t>(seed.token.size()));
  w.bytes(seed.token.data(), seed.token.size());
  w.u8(static_cast<uint8_t>(seed.typed.size()));
  w.bytes(seed.typed.data(), seed.typed.size());
  w.i64(seed.codeOffset);
  w.i64(seed.clock);
  w.i32(seed.window);
  w.i32(seed.lookAhead);
  w.u8(seed.changeAt);
  w.u8(seed.changeTo);
  return w;
}

oath::OathRecord oathToken(oath::OathKind kind, oath::OathParameters parameters) {
  oath::OathRecord r;
  r.kind = kind;
  r.parameters = parameters;
  r.secretSize = 20;
  std::memcpy(r.secret, "12345678901234567890", 20);
  return r;
}

void oathRecordSeeds() {
  using namespace oath_record_flags;
  const char* t = "oath_record";
  OathSeed totp;
  totp.flags = kCodeOfInput;
  totp.record = oathToken(oath::OathKind::kTotp, {oath::OathAlgorithm::kSha1, 6, 30});
  emit(t, "totp-accept", oathRecordInput(totp), 3);
  OathSeed totp8 = totp;
  totp8.record = oathToken(oath::OathKind::kTotp, {oath::OathAlgorithm::kSha512, 8, 60});
  totp8.codeOffset = 1;
  totp8.flags = kCodeOfInput | kChangeCharacter;
  totp8.changeAt = 77;
  totp8.changeTo = '+';
  emit(t, "totp8-accept-ahead", oathRecordInput(totp8), 3);
  OathSeed spent = totp;
  spent.record.lastStep = 1800000000 / 30;
  emit(t, "totp-replay", oathRecordInput(spent), 2);
  OathSeed behind = spent;
  behind.codeOffset = -1;
  emit(t, "totp-replay-behind", oathRecordInput(behind), 2);
  OathSeed far = totp;
  far.codeOffset = 5;
  emit(t, "totp-reject-outside", oathRecordInput(far), 1);
  OathSeed literal = totp;
  literal.flags = 0;
  literal.typed = "12345";
  emit(t, "totp-reject-short", oathRecordInput(literal), 1);

  OathSeed hotp = totp;
  hotp.record = oathToken(oath::OathKind::kHotp, {oath::OathAlgorithm::kSha256, 8, 30});
  hotp.record.counter = 41;
  hotp.codeOffset = 10;
  emit(t, "hotp-accept-ahead", oathRecordInput(hotp), 3);
  OathSeed hotpFar = hotp;
  hotpFar.codeOffset = 11;
  emit(t, "hotp-reject-beyond", oathRecordInput(hotpFar), 1);
  OathSeed hotpBehind = hotp;
  hotpBehind.codeOffset = -3;
  emit(t, "hotp-replay-behind", oathRecordInput(hotpBehind), 2);
  OathSeed hotpTop = hotp;
  hotpTop.record.counter = UINT64_MAX - 1;
  hotpTop.codeOffset = 1;
  emit(t, "hotp-reject-last-counter", oathRecordInput(hotpTop), 1);

  OathSeed resync = totp;
  resync.flags = kCodeOfInput | kResync;
  resync.codeOffset = 100;
  resync.window = 120;
  emit(t, "totp-resync", oathRecordInput(resync), 3);
  OathSeed resyncSpent = resync;
  resyncSpent.record.lastStep = 1800000000 / 30 + 100;
  emit(t, "totp-resync-replay", oathRecordInput(resyncSpent), 2);
  OathSeed resyncFar = resync;
  resyncFar.window = 100;
  emit(t, "totp-resync-beyond", oathRecordInput(resyncFar), 1);
  OathSeed hotpResync = hotp;
  hotpResync.flags = kCodeOfInput | kResync;
  hotpResync.codeOffset = 50;
  hotpResync.window = 51;
  emit(t, "hotp-resync", oathRecordInput(hotpResync), 3);

  uint8_t plaintext[oath::kOathPlaintextSize];
  oath::writeOathPlaintext(totp.record, plaintext);
  plaintext[0] = 2;
  emit(t, "damaged-version", oathRecordInput(totp, plaintext), 0);
  oath::writeOathPlaintext(totp.record, plaintext);
  plaintext[3] = 7;
  emit(t, "damaged-digits", oathRecordInput(totp, plaintext), 0);

  // Raw texts: a sealed record, and one with its last character changed.
  const uint8_t nonce[oath::kOathNonceSize] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};
  const std::string text = oath::sealOathRecord(fuzzKey(), "fuzz", totp.record, nonce);
  Writer raw;
  raw.u8(kRawText);
  raw.bytes(text.data(), text.size());
  emit(t, "raw-record", raw, 1);
  std::string changed = text;
  changed[changed.size() - 3] = changed[changed.size() - 3] == 'A' ? 'B' : 'A';
  Writer rawChanged;
  rawChanged.u8(kRawText);
  rawChanged.bytes(changed.data(), changed.size());
  emit(t, "raw-changed", rawChanged, 0);
}


// Target (j): lists as a help desk writes them, and the lines each check refuses.
void enrolListSeeds() {
  const char* t = "enrol_list";
  const auto list = [&](const std::string& name, const std::string& text, int expected) {
    Writer w;
    w.bytes(text.data(), text.size());
    emit(t, name, w, expected);
  };
  list("empty", "", 0);
  list("comments", "# the new starters\n\n   \n\t# none yet\n", 0);
  list("plain", "alice\nbob\n", 2);
  list("users-labels",
       "# tokens for the new starters\n"
       "alice2 user=alice Alice's tablet\n"
       "bob.phone@example.org user=bob\n"
       "carol   Carol's  phone  \t\r\n"
       "dave user=dave\r\n",
       2);
  list("unicode", "eve user=eve T\xc3\xa9l\xc3\xa9phone d'\xc3\x88ve\n", 2);
  list("no-final-newline", "frank user=frank Frank", 2);
  list("bad-token", "-alice\n", 1);
  list("twice", "alice\nalice Again\n", 1);
  list("bad-user", "alice user=-bob\n", 1);
  list("empty-user", "alice user=\n", 1);
  list("control-label", "alice A\x01label\n", 1);
  list("long-label", "alice " + std::string(65, 'L') + "\n", 1);
  list("long-token", std::string(129, 't') + "\n", 1);
  list("longest-token", std::string(128, 't') + "\n", 2);
  list("vertical-tab", "alice\v\fLabel\n", 1);
  list("nul", std::string("alice Lab\0el\n", 13), 1);
  list("invalid-utf8", "alice \xff\xfe\n", 2);
}

}  // namespace
}  // namespace quorvin::fuzz

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
    return 2;
  }
  quorvin::fuzz::corpusRoot = argv[1];
  quorvin::fuzz::exportsSeeds();
  quorvin::fuzz::openRecordSeeds();
  quorvin::fuzz::sealedVerifySeeds();
  quorvin::fuzz::nextPasscodeStateSeeds();
  quorvin::fuzz::oathRecordSeeds();
  quorvin::fuzz::enrolListSeeds();
  return quorvin::fuzz::failures == 0 ? 0 : 1;
}
