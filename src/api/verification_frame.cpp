#include "src/api/verification_frame.h"

#include <cstring>

#include "src/api/verification_engine.h"
#include "quorvin.h"
#include "src/record/record_envelope.h"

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
  return verifyCallReporting(kind, recordText, passcode, out, outCapacity, hashed, window, key,
                             clock)
      .code;
}

CallReport verifyCallReporting(ExportKind kind, const char* recordText, const char* passcode,
                               char* out, int outCapacity, int hashed, int window,
                               const RecordKey* key, const Clock& clock) {
  // The clear comes before every check, so on every return the buffer holds
  // zeros wherever no new record text was written.
  if (out != nullptr && outCapacity > 0) std::memset(out, 0, static_cast<std::size_t>(outCapacity));
  const ExportRules rules = rulesOf(kind);
  const int32_t settled = settleWindow(window, rules.largestWindow);

  const Verdict none{Outcome::kDamaged, RejectReason::kNone, 0, 0, 0};
  if (recordText == nullptr || passcode == nullptr || out == nullptr)
    return CallReport{QUORVIN_ERR_BAD_ARGUMENT, none};
  if (strnlen(recordText, kRecordTextSize) != kRecordTextLength)
    return CallReport{QUORVIN_ERR_BAD_ARGUMENT, none};
  if (outCapacity < static_cast<int>(kRecordTextSize))
    return CallReport{QUORVIN_ERR_BAD_ARGUMENT, none};
  // Without a key a record would open to meaningless bytes; refuse it.
  if (key == nullptr) return CallReport{QUORVIN_ERR_RECORD_DAMAGED, none};

  const VerificationRequest request{recordText, passcode, out, hashed != 0, settled};
  const Verdict verdict = runVerification(request, *key, clock);
  switch (verdict.outcome) {
    case Outcome::kAccepted: return CallReport{rules.acceptCode, verdict};
    case Outcome::kRejected: return CallReport{rules.rejectCode, verdict};
    case Outcome::kDamaged: break;
  }
  return CallReport{QUORVIN_ERR_RECORD_DAMAGED, verdict};
}

}  // namespace quorvin
