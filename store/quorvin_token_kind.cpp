// The first kind of token (token_kind.h): the library's sealed record,
// verified through the library's own framing, as the exports do.
#include "src/primitives/secure.h"
#include "src/record/record_envelope.h"
#include "store/stand_in_cost.h"
#include "store/token_kind.h"

namespace quorvin::store {
namespace {

// The library writes into a buffer of its own size; whatever it holds is
// wiped before it goes.
struct RecordBuffer {
  char text[kRecordTextSize] = {};
  ~RecordBuffer() { secureWipe(text, sizeof text); }
};

KindVerdict verifyRecord(const KindCall& call, NewRecord& out) {
  RecordBuffer buffer;
  const CallReport report = verifyCallReporting(
      call.kind, call.recordText.c_str(), call.passcode, buffer.text, sizeof buffer.text,
      call.hashed ? 1 : 0, call.window, &call.key, call.clock);
  const ExportRules rules = rulesOf(call.kind);
  KindVerdict verdict;
  verdict.verdict = report.verdict;
  if (report.code == rules.acceptCode)
    verdict.answer = KindAnswer::kAccepted;
  else if (report.code == rules.rejectCode)
    verdict.answer = KindAnswer::kRejected;
  else
    return verdict;  // unreadable: nothing of it is taken
  out.text.assign(buffer.text, kRecordTextLength);
  return verdict;
}

// The library counts only what it rejects, and an empty passcode matches
// nothing.
bool countRecordRejection(const RecordKey& key, const Clock& clock, std::string& recordText) {
  NewRecord out;
  const KindVerdict verdict =
      verifyRecord(KindCall{key, clock, ExportKind::kLogin, recordText, "", false, -1}, out);
  if (verdict.answer != KindAnswer::kRejected) return false;
  recordText = out.text;
  return true;
}

bool opensRecord(const RecordKey& key, const std::string& recordText) {
  OpenedRecord opened;
  ScopedWipe<OpenedRecord> wipe(opened);
  return openRecordText(key, recordText, opened);
}

bool resealRecord(const RecordKey& from, const RecordKey& to, int64_t clockSeconds,
                  std::string& recordText) {
  OpenedRecord opened;
  ScopedWipe<OpenedRecord> wipe(opened);
  if (!openRecordText(from, recordText, opened)) return false;
  RecordBuffer out;
  sealRecord(to, clockSeconds, opened.plaintext, out.text, opened.record);
  recordText.assign(out.text, kRecordTextLength);
  return true;
}

// Every Quorvin token shows 8 digits; nothing needs opening to know it.
int eightDigits(const RecordKey&, const std::string&) { return 8; }

constexpr TokenKind kQuorvinKind{"quorvin", verifyRecord, countRecordRejection,
                                 matchedInResyncWindow, payVerification, opensRecord,
                                 resealRecord, eightDigits};

}  // namespace

const TokenKind& quorvinTokenKind() { return kQuorvinKind; }

}  // namespace quorvin::store
