#include "api/verification_frame.h"

#include <cstring>

#include "api/verification_engine.h"
#include "quorvin.h"
#include "record/record_envelope.h"

namespace quorvin {

ExportRules rulesOf(ExportKind kind) {
  if (kind == ExportKind::kLogin)
    return ExportRules{QUORVIN_ATHN_WINDOW, QUORVIN_ATHN_ACCEPTED, QUORVIN_ATHN_REJECTED};
  return ExportRules{QUORVIN_SYNC_WINDOW, QUORVIN_SYNC_ACCEPTED, QUORVIN_SYNC_REJECTED};
}

int32_t settleWindow(int32_t window, int32_t largestWindow) {
  return window == 0 || window > largestWindow ? largestWindow : window;
}

int verifyCall(ExportKind kind, const char* recordText, const char* passcode, char* out,
               int outCapacity, int hashed, int window, const RecordKey* key, const Clock& clock) {
  // The clear comes before every check, so on every return the buffer holds
  // zeros wherever no new record text was written.
  if (out != nullptr && outCapacity > 0) std::memset(out, 0, static_cast<std::size_t>(outCapacity));
  const ExportRules rules = rulesOf(kind);
  const int32_t settled = settleWindow(window, rules.largestWindow);

  if (recordText == nullptr || passcode == nullptr || out == nullptr) return QUORVIN_ERR_BAD_ARGUMENT;
  if (strnlen(recordText, kRecordTextSize) != kRecordTextLength) return QUORVIN_ERR_BAD_ARGUMENT;
  if (outCapacity < static_cast<int>(kRecordTextSize)) return QUORVIN_ERR_BAD_ARGUMENT;
  // Without a key a record would open to meaningless bytes; refuse it.
  if (key == nullptr) return QUORVIN_ERR_RECORD_DAMAGED;

  const VerificationRequest request{recordText, passcode, out, hashed != 0, settled};
  switch (runVerification(request, *key, clock)) {
    case Outcome::kAccepted: return rules.acceptCode;
    case Outcome::kRejected: return rules.rejectCode;
    case Outcome::kDamaged: break;
  }
  return QUORVIN_ERR_RECORD_DAMAGED;
}

}  // namespace quorvin
