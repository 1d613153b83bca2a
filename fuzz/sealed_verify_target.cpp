// Target (c): verifications of records that the harness seals from a fuzzed
// plaintext under the fuzz key, with a fuzzed fixed clock, so that any drift,
// time, counter and window reaches the engine, and passcodes that are the
// token's own candidates (of negative counters too) reach the replay rule.
//
// Input layout (little-endian integers, zeros past the end):
//   256 bytes  the record plaintext
//   u8   flags: bit 0 resynchronisation, bit 1 hashed, bits 2-3 the passcode
//        (0 the literal bytes below, 1 the candidate of the time step plus
//        the offset, 2 the candidate of the drift plus the offset, 3 that
//        candidate in the other form, plain for hashed and hashed for plain),
//        bit 4 drift set to minus the time step plus a small delta, bit 5
//        last match time set to the clock plus a small delta, bit 6 the clock
//        is the low 32 bits taken as signed, bit 7 passcode in upper case
//   i64  clock (seconds)
//   i32  window
//   i32  offset
//   i32  drift delta
//   i32  last match delta
//   u8   output capacity beyond 409
//   u8   passcode length n, then n passcode bytes
#include <cctype>

#include "src/api/verification_frame.h"
#include "fuzz_support.h"
#include "input_flags.h"
#include "src/passcode/passcode_generator.h"
#include "src/primitives/bigendian.h"
#include "src/primitives/secure.h"
#include "quorvin.h"

namespace quorvin::fuzz {

namespace {

using namespace sealed_verify_flags;

}  // namespace

int runSealedVerifyInput(const uint8_t* data, std::size_t size) {
  const RecordKey key = fuzzKey();
  Reader in{data, size};
  uint8_t plaintext[kRecordPlaintextSize];
  in.bytes(plaintext, sizeof plaintext);
  const uint8_t flags = in.u8();
  const int64_t rawClock = in.i64();
  const int32_t window = in.i32();
  const int32_t offset = in.i32();
  const int32_t driftDelta = in.i32();
  const int32_t matchDelta = in.i32();
  const int outCapacity = static_cast<int>(kRecordTextSize) + in.u8();
  const std::size_t literalLength = in.u8() % 64u;

  const bool resync = (flags & kResync) != 0;
  const bool hashed = (flags & kHashed) != 0;
  const int64_t now = (flags & kClock32) ? int64_t{static_cast<int32_t>(rawClock)} : rawClock;
  const auto timeStep = static_cast<int32_t>(now / 60);

  // Steer the stored fields where the fuzzer would hardly find them alone: a
  // drift whose window reaches counters below zero, a last match close by.
  if (flags & kDriftNearZeroCounter)
    putU32BE(plaintext + field::kDrift, static_cast<uint32_t>(sub32(driftDelta % 4096, timeStep)));
  if (flags & kRecentMatch)
    putU64BE(plaintext + field::kLastMatchTime,
             static_cast<uint64_t>(now) + static_cast<uint64_t>(int64_t{matchDelta % 100000}));
  const TokenRecord record = referenceFields(plaintext);

  char text[kRecordTextSize];
  {
    uint8_t sealing[kRecordPlaintextSize];
    std::memcpy(sealing, plaintext, sizeof sealing);
    // Sealed a second earlier, wrapping at the ends of the 64-bit range.
    sealRecord(key, static_cast<int64_t>(static_cast<uint64_t>(now) - 1u), sealing, text, record);
    secureWipe(sealing, sizeof sealing);
  }

  char passcode[kCandidateBufferSize + 64] = {};
  const uint8_t source = flags & kSourceMask;
  int32_t counter = 0;
  bool candidateOfCounter = false;
  if (source == kLiteral) {
    in.bytes(reinterpret_cast<uint8_t*>(passcode), literalLength);
  } else {
    counter = source == kOfTimeStep ? add32(timeStep, offset) : add32(add32(timeStep, record.drift), offset);
    const bool form = source == kOtherForm ? !hashed : hashed;
    rawCandidateText(plaintext, counter, form, passcode);
    candidateOfCounter = source != kOtherForm;
  }
  if (flags & kUpperCase) {
    for (char& c : passcode) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Upper case changes nothing for digits alone.
    candidateOfCounter = candidateOfCounter && !hashed;
  }

  uint8_t outBlock[kRecordTextSize + 256 + kGuardSize];
  std::memset(outBlock, 0xCC, sizeof outBlock);
  std::memset(outBlock + outCapacity, kGuardByte, kGuardSize);
  char* out = reinterpret_cast<char*>(outBlock);

  const ExportRules rules = rulesOf(resync ? ExportKind::kResync : ExportKind::kLogin);
  const int32_t settled = settleWindow(window, rules.largestWindow);
  const int result = verifyCall(resync ? ExportKind::kResync : ExportKind::kLogin, text, passcode,
                                out, outCapacity, hashed ? 1 : 0, window, &key, fixedClock(&now));

  QUORVIN_FUZZ_REQUIRE(result == rules.acceptCode || result == rules.rejectCode);
  requireGuard(outBlock + outCapacity);
  const bool accepted = result == rules.acceptCode;
  checkVerifiedOutput(VerifiedCall{&key, plaintext, &record, passcode, hashed, settled, accepted,
                                   out, outCapacity, now, now});

  // The outcome itself. For the token's own candidate the quick answer is
  // the replay rule at its offset; a disagreement, or a small window, asks
  // the reference search, which also settles collisions earlier in the order.
  bool checkByReference = settled <= 8;
  if (candidateOfCounter && !checkByReference) {
    const int32_t candidateOffset = sub32(counter, timeStep);
    const bool expectAccept = counter >= 0 &&
                              reachableInSearch(candidateOffset, record.drift, settled) &&
                              replayAllows(record, timeStep, candidateOffset);
    TokenRecord after{};
    if (accepted) {
      uint8_t sealedPlain[kRecordPlaintextSize];
      QUORVIN_FUZZ_REQUIRE(openRecord(key, out, sealedPlain, after) == RecordStatus::kOpened);
      secureWipe(sealedPlain, sizeof sealedPlain);
    }
    checkByReference = accepted != expectAccept || (accepted && after.drift != candidateOffset);
  }
  if (checkByReference) {
    int32_t firstMatch = 0;
    const bool found = referenceFirstMatch(plaintext, timeStep, record.drift, settled, passcode, hashed,
                                           &firstMatch);
    QUORVIN_FUZZ_REQUIRE(accepted == (found && replayAllows(record, timeStep, firstMatch)));
  }

  secureWipe(plaintext, sizeof plaintext);
  secureWipe(passcode, sizeof passcode);
  return result;
}

}  // namespace quorvin::fuzz
