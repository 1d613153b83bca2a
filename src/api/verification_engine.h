// The verification engine: one login or resynchronisation from record text to
// outcome and new record text. Clock, open, search, replay rule, update, seal.
#pragma once

#include <cstdint>

#include "api/clock.h"
#include "record/record_cipher.h"

namespace quorvin {

enum class Outcome { kAccepted, kRejected, kDamaged };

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
// once more for the IV of the seal.
Outcome runVerification(const VerificationRequest& request, const RecordKey& key, const Clock& clock);

}  // namespace quorvin
