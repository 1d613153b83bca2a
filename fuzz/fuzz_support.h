// Shared pieces of the fuzz targets: the input readers, the test key, reference
// codecs written apart from the library's, and the checks that every verified
// output must pass. A failed check traps, so libFuzzer (or the replay driver)
// stops at the input that broke it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <cstring>

#include "src/passcode/passcode_generator.h"
#include "src/record/record_cipher.h"
#include "src/record/record_envelope.h"
#include "src/record/token_record.h"

#define QUORVIN_FUZZ_REQUIRE(condition) \
  do {                                  \
    if (!(condition)) __builtin_trap(); \
  } while (0)

namespace quorvin::fuzz {

// The key every target seals and opens under, as the text Quorvin_SysInit reads.
inline constexpr char kFuzzKeyText[] = "0F1E2D3C4B5A69788796A5B4C3D2E1F0";
RecordKey fuzzKey();

// Loads kFuzzKeyText into the exports' process-wide key.
void loadFuzzKeyIntoExports();

// Reads fixed-layout fields from the fuzzer's bytes; past the end every read
// gives zeros, so any input is a valid input.
struct Reader {
  const uint8_t* data;
  std::size_t size;
  std::size_t pos = 0;

  uint8_t u8() { return pos < size ? data[pos++] : (pos++, uint8_t{0}); }
  uint32_t u32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t{u8()} << (8 * i);
    return v;
  }
  int32_t i32() { return static_cast<int32_t>(u32()); }
  int64_t i64() {
    const uint64_t low = u32();
    return static_cast<int64_t>(low | uint64_t{u32()} << 32);
  }
  // Copies up to |count| bytes into |out| (zeros past the end).
  void bytes(uint8_t* out, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) out[i] = u8();
  }
  std::size_t remaining() const { return pos < size ? size - pos : 0; }
  const uint8_t* rest() const { return data + (pos < size ? pos : size); }
};

// Appends fields in the layout Reader reads them, for the corpus generator.
struct Writer {
  uint8_t buffer[4096];
  std::size_t size = 0;

  void u8(uint8_t v) { buffer[size++] = v; }
  void u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) u8(static_cast<uint8_t>(v >> (8 * i)));
  }
  void i32(int32_t v) { u32(static_cast<uint32_t>(v)); }
  void i64(int64_t v) {
    u32(static_cast<uint32_t>(static_cast<uint64_t>(v)));
    u32(static_cast<uint32_t>(static_cast<uint64_t>(v) >> 32));
  }
  void bytes(const void* p, std::size_t count) {
    std::memcpy(buffer + size, p, count);
    size += count;
  }
};

// Counter and offset arithmetic in 32 bits with wrap-around, as the engine
// does it: the time step reaches -2^31 at the bottom of the clock, and drifts
// and offsets take any 32-bit value.
inline int32_t add32(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
inline int32_t sub32(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

// Reference record cipher and field reader, written from the record format
// rather than from the library's code.
uint32_t referenceIvValue(uint32_t clockSeconds);
// Decrypts the 272-byte record ciphertext into its 264 plaintext bytes: the
// 256 record bytes and the padding block.
void referenceDecrypt(const RecordKey& key, const uint8_t ciphertext[kRecordCiphertextSize],
                      uint8_t plaintext[kRecordCiphertextSize - kCipherBlockSize]);
TokenRecord referenceFields(const uint8_t plaintext[kRecordPlaintextSize]);
// True when the padding block of |decrypted| (what referenceDecrypt gives)
// holds seven zero bytes and the value 8, as it does for a 256-byte record.
bool referencePaddingWhole(const uint8_t decrypted[kRecordCiphertextSize - kCipherBlockSize]);

// Standard Base64 of |count| bytes into |out| (4 * ceil(count / 3) characters, no NUL).
void referenceBase64(const uint8_t* data, std::size_t count, char* out);

// Decodes a record text as the envelope writes it (406 alphabet characters,
// "==", nothing in the unused bits) into the 304-byte sealed record; false for
// any other text.
bool decodeSealedText(const char* text, uint8_t out[kSealedRecordSize]);

// Seals the 272 bytes of |ciphertext| the way the envelope does (SHA-256 by an
// independent implementation, then Base64) into a 408-character text and a NUL.
void sealCiphertext(const uint8_t ciphertext[kRecordCiphertextSize], char text[kRecordTextSize]);

// True when |a| and |b| agree on every member that no verification may change.
bool sameOpaqueMembers(const TokenRecord& a, const TokenRecord& b);

// True when the bytes of |a| and |b| that no verification may write (0..7, 16,
// the seed 25..56, 81, 162..255) are equal.
bool samePassThroughBytes(const uint8_t a[kRecordPlaintextSize], const uint8_t b[kRecordPlaintextSize]);

// The passcode text (8 digits, or the hashed form) of |counter| for the seed in
// |plaintext|, by the decimal route of the generator. False for a negative counter.
bool candidateText(const uint8_t plaintext[kRecordPlaintextSize], int32_t counter, bool hashed,
                   char out[kCandidateBufferSize]);

// The same, for any counter, taking its 32 bits as unsigned: what a careless
// engine would compute for a negative counter.
void rawCandidateText(const uint8_t plaintext[kRecordPlaintextSize], int32_t counter, bool hashed,
                      char out[kCandidateBufferSize]);

// What an accepted or rejected call must leave behind. |before| and |record|
// are the opened input; |clockLow|..|clockHigh| bound the clock reading the
// call took (equal for a fixed clock).
struct VerifiedCall {
  const RecordKey* key;
  const uint8_t* before;        // 256 bytes
  const TokenRecord* record;
  const char* passcode;
  bool hashed;
  int32_t window;               // as settled by the export
  bool accepted;
  const char* out;
  int outCapacity;
  int64_t clockLow;
  int64_t clockHigh;
};

// Traps unless |call.out| holds 408 Base64 characters, a NUL and zeros up to
// the capacity, and the record in it opens under the key with every
// pass-through byte, the seed and the opaque members as before, the usage
// fields updated as the outcome demands, and, for an acceptance, the
// submitted passcode being the candidate of the new drift with a non-negative
// counter, allowed by the replay rule and reachable within the window.
void checkVerifiedOutput(const VerifiedCall& call);

// The search order of the engine, replayed with the decimal route: the offset
// of the first candidate equal to |passcode|, skipping negative counters.
// False when no candidate matches.
bool referenceFirstMatch(const uint8_t plaintext[kRecordPlaintextSize], int32_t timeStep,
                         int32_t drift, int32_t window, const char* passcode, bool hashed,
                         int32_t* offset);

// True when the search order for |window| around |drift| lists |offset|.
bool reachableInSearch(int32_t offset, int32_t drift, int32_t window);

// The replay rule: the token time step of the match lies strictly after that
// of the last accepted passcode.
bool replayAllows(const TokenRecord& record, int32_t timeStep, int32_t matchOffset);

// Traps when any of the |size| bytes at |p| is not zero.
void requireZero(const void* p, std::size_t size);

// Guard bytes placed after a caller's buffer; a write past its capacity shows
// as a changed guard byte.
inline constexpr std::size_t kGuardSize = 64;
inline constexpr uint8_t kGuardByte = 0xA5;
void requireGuard(const uint8_t* guard);

// Entry points of the three targets, shared by the libFuzzer mains and by the
// replay driver. Each returns the result code it saw (1 or -3 for the
// envelope target, as kOpened or kDamaged).
int runExportsInput(const uint8_t* data, std::size_t size);
int runOpenRecordInput(const uint8_t* data, std::size_t size);
int runSealedVerifyInput(const uint8_t* data, std::size_t size);
// Target (d), the service's request handling, returns the HTTP status it answered.
int runServiceRequestInput(const uint8_t* data, std::size_t size);
// Target (e), the PAM module reading the service's answer, returns the verdict as a number.
int runPamAnswerInput(const uint8_t* data, std::size_t size);
// Target (f), the PAM module splitting PIN and passcode, returns 0 split, 1 refused.
int runPamTypedInput(const uint8_t* data, std::size_t size);
int runTypedSplitInput(const uint8_t* data, std::size_t size);

// Target (g), a next-passcode state coming back, returns 0 (not a state), 1
// (one that does not hold) or 2 (one that holds).
int runNextPasscodeStateInput(const uint8_t* data, std::size_t size);
// nextPasscodeStateSeed is the state target (g) holds for |step| and |expires|.
std::string nextPasscodeStateSeed(int64_t step, int64_t expires);
// userNextPasscodeStateSeed is the user's state target (g) holds.
std::string userNextPasscodeStateSeed(int64_t step, int64_t expires);

// Target (h), an origin field as the store keeps it: 0 kept, 1 escaped, 2 cut.
int runOriginTextInput(const uint8_t* data, std::size_t size);
int runConsoleBodyInput(const uint8_t* data, std::size_t size);
// Target (j), the bulk enrolment list: 0 no line, 1 a line refused, 2 every line good.
int runEnrolListInput(const uint8_t* data, std::size_t size);

// The OATH record target: 0 damaged, 1 rejected, 2 replay, 3 accepted.
int runOathRecordInput(const uint8_t* data, std::size_t size);

// The importers' targets: 0 refused, 1 imported.
int runImportUsersfileInput(const uint8_t* data, std::size_t size);
int runImportGoogleAuthenticatorInput(const uint8_t* data, std::size_t size);
int runImportOtpauthInput(const uint8_t* data, std::size_t size);
int runImportPskcInput(const uint8_t* data, std::size_t size);

// The entry point of the target named |target| (exports, open_record,
// sealed_verify, service_request, pam_answer, pam_typed, next_passcode_state, origin_text, console_body or enrol_list, as
// the corpus directories are named); null for another name.
using TargetRun = int (*)(const uint8_t* data, std::size_t size);
TargetRun runOfTarget(const char* target);

// The fixed clock that target (a) hands verifyCall.
inline constexpr int64_t kExportsFixedClock = 1797000264;

}  // namespace quorvin::fuzz
