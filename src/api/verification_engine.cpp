#include "src/api/verification_engine.h"

#include <cstring>

#include "src/api/window_search.h"
#include "src/passcode/candidate_batch.h"
#include "src/passcode/candidate_kernel.h"
#include "src/primitives/secure.h"
#include "src/record/record_envelope.h"
#include "src/record/token_record.h"

namespace quorvin {

namespace {

// The replay rule: the token time step of the match must lie strictly after
// that of the last accepted passcode.
bool passesReplayRule(const TokenRecord& record, int32_t timeStep, int32_t matchOffset) {
  const int64_t newPosition = int64_t{addWrapping(timeStep, matchOffset)};
  return replayPosition(record) < newPosition;
}

}  // namespace

int64_t replayPosition(const TokenRecord& record) {
  return record.lastMatchTime / 60 + int64_t{record.drift};
}

Verdict runVerification(const VerificationRequest& request, const RecordKey& key, const Clock& clock) {
  struct Working {
    uint8_t plaintext[kRecordPlaintextSize];
    TokenRecord record;
    SubmittedPasscode submitted;
    CandidateBatch batch;
  } w;
  ScopedWipe<Working> wipe(w);

  const int64_t now = readClock(clock);
  // Time steps stay 32-bit: the reading divided by 60 fits until the year 6000.
  const auto timeStep = static_cast<int32_t>(now / 60);

  if (openRecord(key, request.recordText, w.plaintext, w.record) != RecordStatus::kOpened)
    return Verdict{Outcome::kDamaged, RejectReason::kNone, 0, 0, 0};

  w.submitted = parseSubmittedPasscode(request.passcode, request.hashed);
  WindowMatch match{false, 0};
  if (w.submitted.wellFormed) {
    match = searchWindow(selectedCandidateKernel(), w.plaintext + kSeedOffset, w.submitted,
                         request.hashed, timeStep, w.record.drift, request.window, w.batch);
  }

  Verdict verdict{Outcome::kRejected, RejectReason::kNone, w.record.drift, 0, 0};
  if (match.found && passesReplayRule(w.record, timeStep, match.offset)) {
    w.record.drift = match.offset;
    w.record.lastMatchTime = now;
    w.record.lastAcceptTime = now;
    ++w.record.acceptCount;
    verdict.outcome = Outcome::kAccepted;
  } else {
    w.record.lastRejectTime = now;
    ++w.record.rejectCount;
    verdict.reason = !w.submitted.wellFormed ? RejectReason::kMalformed
                     : match.found           ? RejectReason::kReplay
                                             : RejectReason::kNoMatch;
  }
  verdict.driftAfter = w.record.drift;
  verdict.positionAfter = replayPosition(w.record);

  sealRecord(key, readClock(clock), w.plaintext, request.out, w.record);
  return verdict;
}

}  // namespace quorvin
