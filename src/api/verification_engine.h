// The verification engine: one login or resynchronisation from record text to
// outcome and new record text. Clock, open, search, replay rule, update, seal.
#pragma once

#include <cstdint>

#include "src/api/clock.h"
#include "src/record/record_cipher.h"
#include "src/record/token_record.h"

namespace quorvin {

enum class Outcome { kAccepted, kRejected, kDamaged };

// Why a verification was not accepted, for callers outside the library that
// keep a log; the exports map it away.
enum class RejectReason {
  kNone,       // accepted, or damaged
  kNoMatch,    // no passcode of the window matched
  kReplay,     // a passcode matched at or before the last accepted time step
  kMalformed,  // the passcode cannot equal any passcode (see SubmittedPasscode)
};

struct Verdict {
  Outcome outcome;
  RejectReason reason;
  // The record's drift before and after, and its replay position after (the
  // token time step of its last accepted passcode: lastMatchTime / 60 +
  // drift). Meaningful unless the outcome is kDamaged.
  int32_t driftBefore;
  int32_t driftAfter;
  int64_t positionAfter;
};

struct VerificationRequest {
  const char* recordText;  // exactly 408 characters, checked by the caller
  const char* passcode;    // NUL-terminated, any content
  char* out;               // room for 409 bytes, already cleared
  bool hashed;             // passcode is the lowercase hex MD5 of the digits
  int32_t window;          // settled: negative, or 1 up to the export's largest
};

// runVerification opens the record under |key|, searches the passcodes of
// offset 0 and then of drift - k, drift + k for k = 0..window (first match
// wins), applies the replay rule and, unless the record is damaged, seals the
// updated record into |request.out|. |clock| is read once at the start and
// once more for the IV of the seal. Returns the outcome and why.
Verdict runVerification(const VerificationRequest& request, const RecordKey& key, const Clock& clock);

// replayPosition returns the token time step of |record|'s last accepted
// passcode, which the replay rule compares a match with.
int64_t replayPosition(const TokenRecord& record);

}  // namespace quorvin
