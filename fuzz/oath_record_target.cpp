// The OATH record target: a sealed OATH record opened and a typed code
// verified against it.
//
// Input layout (zeros past the end):
//   u8         flags (input_flags.h, oath_record_flags)
//   raw:       the rest is a record text, opened for the token "fuzz"
//   otherwise: kOathPlaintextSize bytes  the plaintext the harness seals
//              12 bytes  the nonce
//              u8 + that many bytes  the token id
//              u8 + that many bytes  the typed code (or, with kCodeOfInput,
//                        an i64 step or counter offset whose code is typed)
//              i64 the clock, i32 the TOTP window, i32 the HOTP look-ahead
//              u8 u8 the changed character: its position and its new value
//
// Invariants: a sealed plaintext opens exactly when it is a well-formed
// record's, and then writes back to the same bytes; a changed character or
// another token never opens; a text that opens is the one spelling of its
// record and nonce; a refused or replayed code leaves the record as it was;
// an accepted code is the code of the new step floor or of the counter just
// behind the new counter, within the window, and the new record seals and
// opens again; a resynchronisation accepts only the codes of the two steps
// or counters behind its new state. Returns 0 damaged, 1 rejected, 2
// replay, 3 accepted.
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "input_flags.h"
#include "oath/hotp.h"
#include "oath/oath_record_envelope.h"
#include "oath/oath_verify.h"
#include "oath/totp.h"
#include "src/primitives/base64.h"

namespace quorvin::fuzz {
namespace {

using namespace oath;
using namespace oath_record_flags;

std::string readText(Reader& in) {
  const uint8_t size = in.u8();
  std::string text(size, '\0');
  in.bytes(reinterpret_cast<uint8_t*>(text.data()), size);
  return text;
}

bool sameRecord(const OathRecord& a, const OathRecord& b) {
  uint8_t x[kOathPlaintextSize], y[kOathPlaintextSize];
  const bool same = writeOathPlaintext(a, x) && writeOathPlaintext(b, y) && std::memcmp(x, y, sizeof x) == 0;
  return same;
}

int openRaw(const RecordKey& key, std::string_view text) {
  OathRecord record;
  if (openOathRecord(key, "fuzz", text, record) != OathOpenStatus::kOpened) return 0;
  // The nonce is the first 12 sealed bytes; sealing the record again with it
  // gives the very same text.
  uint8_t sealed[200];
  base64Decode(text.data() + 6, static_cast<int32_t>(text.size() - 6), sealed);
  QUORVIN_FUZZ_REQUIRE(sealOathRecord(key, "fuzz", record, sealed) == text);
  return 1;
}

void checkAccepted(const OathRecord& before, const OathOutcome& outcome, std::string_view typed, int64_t clock,
                   const OathWindow& window) {
  const OathRecord& after = outcome.record;
  QUORVIN_FUZZ_REQUIRE(wellFormed(after));
  QUORVIN_FUZZ_REQUIRE(after.kind == before.kind && after.secretSize == before.secretSize &&
                       std::memcmp(after.secret, before.secret, kMaxSecretSize) == 0 &&
                       after.parameters.algorithm == before.parameters.algorithm &&
                       after.parameters.digits == before.parameters.digits &&
                       after.parameters.period == before.parameters.period);
  char code[kCodeBufferSize];
  if (before.kind == OathKind::kTotp) {
    QUORVIN_FUZZ_REQUIRE(after.lastStep > before.lastStep && after.lastStep >= 0);
    const auto now = totpStep(clock, before.parameters.period);
    QUORVIN_FUZZ_REQUIRE(now.has_value());
    const int64_t centre = static_cast<int64_t>(*now) + before.drift;
    QUORVIN_FUZZ_REQUIRE(after.lastStep >= centre - window.totpWindow && after.lastStep <= centre + window.totpWindow);
    QUORVIN_FUZZ_REQUIRE(after.drift == after.lastStep - static_cast<int64_t>(*now));
    QUORVIN_FUZZ_REQUIRE(hotpCode(before.parameters.algorithm, before.parameters.digits, before.secret,
                                  before.secretSize, static_cast<uint64_t>(after.lastStep), code));
  } else {
    QUORVIN_FUZZ_REQUIRE(after.counter > before.counter &&
                         after.counter - 1 - before.counter <= static_cast<uint64_t>(window.hotpLookAhead));
    QUORVIN_FUZZ_REQUIRE(hotpCode(before.parameters.algorithm, before.parameters.digits, before.secret,
                                  before.secretSize, after.counter - 1, code));
  }
  QUORVIN_FUZZ_REQUIRE(typed == code);
}

// A resynchronisation: an accepted pair is the codes of the two steps or
// counters just behind the new state, found within the search.
int resync(const OathRecord& record, std::string_view first, std::string_view second, int64_t clock,
           int32_t searchWindow) {
  const OathOutcome outcome = resynchronizeOath(record, first, second, clock, searchWindow);
  if (outcome.verdict != OathVerdict::kAccepted) {
    QUORVIN_FUZZ_REQUIRE(sameRecord(outcome.record, record));
    return outcome.verdict == OathVerdict::kReplay ? 2 : 1;
  }
  const OathRecord& after = outcome.record;
  QUORVIN_FUZZ_REQUIRE(wellFormed(after) && searchWindow >= 0 && searchWindow <= kMaxResyncWindow);
  uint64_t last;
  if (record.kind == OathKind::kTotp) {
    const auto now = totpStep(clock, record.parameters.period);
    QUORVIN_FUZZ_REQUIRE(now.has_value() && after.lastStep > record.lastStep + 1);
    const int64_t offset = after.lastStep - static_cast<int64_t>(*now);
    QUORVIN_FUZZ_REQUIRE(offset == after.drift && offset - 1 >= -searchWindow && offset <= searchWindow);
    last = static_cast<uint64_t>(after.lastStep);
  } else {
    QUORVIN_FUZZ_REQUIRE(after.counter >= record.counter + 2 &&
                         after.counter - 1 - record.counter <= static_cast<uint64_t>(searchWindow));
    last = after.counter - 1;
  }
  char code[kCodeBufferSize];
  QUORVIN_FUZZ_REQUIRE(hotpCode(record.parameters.algorithm, record.parameters.digits, record.secret,
                                record.secretSize, last, code) && second == code);
  QUORVIN_FUZZ_REQUIRE(hotpCode(record.parameters.algorithm, record.parameters.digits, record.secret,
                                record.secretSize, last - 1, code) && first == code);
  return 3;
}

}  // namespace

int runOathRecordInput(const uint8_t* data, std::size_t size) {
  const RecordKey key = fuzzKey();
  Reader in{data, size};
  const uint8_t flags = in.u8();
  if (flags & kRawText)
    return openRaw(key, std::string_view(reinterpret_cast<const char*>(in.rest()), in.remaining()));

  uint8_t plaintext[kOathPlaintextSize];
  in.bytes(plaintext, sizeof plaintext);
  uint8_t nonce[kOathNonceSize];
  in.bytes(nonce, sizeof nonce);
  const std::string token = readText(in);
  std::string typed = readText(in);
  const int64_t codeOffset = in.i64();
  const int64_t clock = in.i64();
  const OathWindow window{in.i32(), in.i32()};
  const uint8_t changeAt = in.u8(), changeTo = in.u8();

  const std::string text = sealOathPlaintext(key, token, plaintext, nonce);
  QUORVIN_FUZZ_REQUIRE(text.size() == kOathRecordTextLength);
  OathRecord record;
  const bool opened = openOathRecord(key, token, text, record) == OathOpenStatus::kOpened;
  OathRecord reference;
  QUORVIN_FUZZ_REQUIRE(opened == readOathPlaintext(plaintext, reference));
  OathRecord elsewhere;
  QUORVIN_FUZZ_REQUIRE(openOathRecord(key, token + "x", text, elsewhere) == OathOpenStatus::kDamaged);
  if (flags & kChangeCharacter) {
    std::string changed = text;
    const std::size_t at = changeAt % text.size();
    if (changed[at] != static_cast<char>(changeTo)) {
      changed[at] = static_cast<char>(changeTo);
      QUORVIN_FUZZ_REQUIRE(openOathRecord(key, token, changed, elsewhere) == OathOpenStatus::kDamaged);
    }
  }
  if (!opened) return 0;
  uint8_t back[kOathPlaintextSize];
  QUORVIN_FUZZ_REQUIRE(writeOathPlaintext(record, back) && std::memcmp(back, plaintext, sizeof back) == 0);

  std::string next = typed;
  if (flags & kCodeOfInput) {
    // The code of the clock's step (or the record's counter) moved by the
    // input's offset: reaches acceptance and replay as often as refusal.
    const auto now = totpStep(clock, record.parameters.period);
    const uint64_t base = record.kind == OathKind::kHotp ? record.counter : now.value_or(0);
    char code[kCodeBufferSize];
    hotpCode(record.parameters.algorithm, record.parameters.digits, record.secret, record.secretSize,
             base + static_cast<uint64_t>(codeOffset), code);
    typed = code;
    hotpCode(record.parameters.algorithm, record.parameters.digits, record.secret, record.secretSize,
             base + static_cast<uint64_t>(codeOffset) + 1, code);
    next = code;
  }
  if (flags & kResync) return resync(record, typed, next, clock, window.totpWindow);
  const OathOutcome outcome = verifyOathCode(record, typed, clock, window);
  switch (outcome.verdict) {
    case OathVerdict::kRejected:
    case OathVerdict::kReplay:
      QUORVIN_FUZZ_REQUIRE(sameRecord(outcome.record, record));
      return outcome.verdict == OathVerdict::kReplay ? 2 : 1;
    case OathVerdict::kAccepted: {
      checkAccepted(record, outcome, typed, clock, window);
      const std::string again = sealOathRecord(key, token, outcome.record, nonce);
      OathRecord reopened;
      QUORVIN_FUZZ_REQUIRE(openOathRecord(key, token, again, reopened) == OathOpenStatus::kOpened);
      QUORVIN_FUZZ_REQUIRE(sameRecord(reopened, outcome.record));
      return 3;
    }
  }
  __builtin_trap();
}

}  // namespace quorvin::fuzz
