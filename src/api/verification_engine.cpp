#include "api/verification_engine.h"

#include <cstring>

#include "passcode/candidate_batch.h"
#include "passcode/passcode_generator.h"
#include "primitives/secure.h"
#include "record/record_envelope.h"
#include "record/token_record.h"

namespace quorvin {

namespace {

inline int32_t addWrapping(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

// The submitted passcode in the form candidates are compared in. A text that
// cannot equal any candidate (not 8 digits, or not 32 lowercase hexadecimal
// digits in hashed form) is not well formed and matches nothing.
struct Submitted {
  bool wellFormed;
  uint32_t code;
  uint8_t hash[16];
};

// 1 when |value| < |bound|, else 0, for any 32-bit value, without a branch.
inline uint32_t below(uint32_t value, uint32_t bound) {
  return static_cast<uint32_t>((uint64_t{value} - bound) >> 63);
}

// The value of the lowercase hexadecimal digit |c|; clears |valid| when |c| is
// none. Without a branch on the character, so a hashed passcode costs the same
// whichever digits and letters it holds.
inline uint32_t lowerHexValue(char c, uint32_t& valid) {
  const uint32_t u = static_cast<uint8_t>(c);
  const uint32_t isDigit = below(u - '0', 10);
  const uint32_t isLetter = below(u - 'a', 6);
  valid &= isDigit | isLetter;
  return ((u - '0') & (0u - isDigit)) | ((u - 'a' + 10) & (0u - isLetter));
}

Submitted parseSubmitted(const char* passcode, bool hashed) {
  Submitted s{};
  const std::size_t expected = hashed ? kHashedPasscodeDigits : kPasscodeDigits;
  // Reads stop at the NUL: the caller's text may be shorter than expected.
  std::size_t length = 0;
  while (length <= expected && passcode[length] != '\0') ++length;
  if (length != expected) return s;
  if (hashed) {
    uint32_t valid = 1;
    for (std::size_t i = 0; i < 16; ++i) {
      const uint32_t high = lowerHexValue(passcode[2 * i], valid);
      s.hash[i] = static_cast<uint8_t>(high << 4 | lowerHexValue(passcode[2 * i + 1], valid));
    }
    if (valid == 0) return Submitted{};
  } else {
    for (std::size_t i = 0; i < expected; ++i) {
      if (passcode[i] < '0' || passcode[i] > '9') return s;
      s.code = s.code * 10 + static_cast<uint32_t>(passcode[i] - '0');
    }
  }
  s.wellFormed = true;
  return s;
}

bool candidateMatches(const CandidateBatch& batch, std::size_t lane, const Submitted& submitted,
                      bool hashed) {
  if (hashed) return constantTimeEqual(batch.hashes[lane], submitted.hash, sizeof submitted.hash);
  return constantTimeEqual(&batch.codes[lane], &submitted.code, sizeof submitted.code);
}

struct Match {
  bool found;
  int32_t offset;
};

// Tries the search order in batches. Offsets that come again in the order (the
// drift at k = 0, and 0 inside the rings) are skipped: their first occurrence
// already decided, so no result changes. A negative counter has no passcode.
Match searchWindow(const uint8_t* seed, const Submitted& submitted, bool hashed,
                   int32_t timeStep, int32_t drift, int32_t window, CandidateBatch& batch) {
  const int32_t positions = searchOffsetCount(window);
  int32_t offsets[kMaxBatchLanes];
  int32_t counters[kMaxBatchLanes];
  int32_t position = 0;
  while (position < positions) {
    // The first batch holds offset 0 alone, so a login on time is cheap.
    const std::size_t lanes = position == 0 ? 1 : kMaxBatchLanes;
    std::size_t count = 0;
    for (; position < positions && count < lanes; ++position) {
      const int32_t offset = searchOffsetAt(position, drift);
      if (position > 0 && (offset == 0 || position == 2)) continue;
      offsets[count] = offset;
      counters[count] = addWrapping(timeStep, offset);
      ++count;
    }
    computeCandidates(batch, seed, counters, count, hashed);
    for (std::size_t lane = 0; lane < count; ++lane) {
      if (counters[lane] >= 0 && candidateMatches(batch, lane, submitted, hashed))
        return Match{true, offsets[lane]};
    }
  }
  return Match{false, 0};
}

// The replay rule: the token time step of the match must lie strictly after
// that of the last accepted passcode.
bool passesReplayRule(const TokenRecord& record, int32_t timeStep, int32_t matchOffset) {
  const int64_t oldPosition = record.lastMatchTime / 60 + int64_t{record.drift};
  const int64_t newPosition = int64_t{addWrapping(timeStep, matchOffset)};
  return oldPosition < newPosition;
}

}  // namespace

int32_t searchOffsetCount(int32_t window) { return window < 0 ? 1 : 1 + 2 * (window + 1); }

int32_t searchOffsetAt(int32_t position, int32_t drift) {
  if (position == 0) return 0;
  const int32_t k = (position - 1) / 2;
  return (position - 1) % 2 == 0 ? addWrapping(drift, -k) : addWrapping(drift, k);
}

Outcome runVerification(const VerificationRequest& request, const RecordKey& key, const Clock& clock) {
  struct Working {
    uint8_t plaintext[kRecordPlaintextSize];
    TokenRecord record;
    Submitted submitted;
    CandidateBatch batch;
  } w;
  ScopedWipe<Working> wipe(w);

  const int64_t now = readClock(clock);
  // Time steps stay 32-bit: the reading divided by 60 fits until the year 6000.
  const auto timeStep = static_cast<int32_t>(now / 60);

  if (openRecord(key, request.recordText, w.plaintext, w.record) != RecordStatus::kOpened)
    return Outcome::kDamaged;

  w.submitted = parseSubmitted(request.passcode, request.hashed);
  Match match{false, 0};
  if (w.submitted.wellFormed) {
    match = searchWindow(w.plaintext + kSeedOffset, w.submitted, request.hashed, timeStep,
                         w.record.drift, request.window, w.batch);
  }

  Outcome outcome;
  if (match.found && passesReplayRule(w.record, timeStep, match.offset)) {
    w.record.drift = match.offset;
    w.record.lastMatchTime = now;
    w.record.lastAcceptTime = now;
    ++w.record.acceptCount;
    outcome = Outcome::kAccepted;
  } else {
    w.record.lastRejectTime = now;
    ++w.record.rejectCount;
    outcome = Outcome::kRejected;
  }

  sealRecord(key, readClock(clock), w.plaintext, request.out, w.record);
  return outcome;
}

}  // namespace quorvin
