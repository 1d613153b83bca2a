// Check the row: everything that refuses an attempt before the token's
// verifier is asked. Each refusal costs what a plain rejection's
// verification costs (the kind's payRefusal, token_kind.h), and none reaches
// the PIN's hash or a day search.
#include "store/known_row.h"
#include "store/row_binding.h"
#include "store/verify_steps.h"

namespace quorvin::store {
namespace {

// whyUnbound tells a record text that another row holds (moved or copied from
// another token) from any other damage.
bool whyUnbound(Store& store, const TokenRow& row, AttemptReason& reason, std::string& error) {
  std::vector<SqlRow> rows;
  if (!run(store, "SELECT id FROM tokens WHERE record_text = $1 AND id <> $2 LIMIT 1",
           {sqlText(row.recordText), sqlText(row.token)}, &rows, error))
    return false;
  reason = rows.empty() ? AttemptReason::kDamaged : AttemptReason::kOtherToken;
  return true;
}

RowCheck decided(bool written) { return written ? RowCheck::kDecided : RowCheck::kFailed; }

}  // namespace

RowCheck checkRow(BatchWork& work, const BatchAttempt& item, const KeyRing& keys,
                  const Clock& clock, const ThrottlePolicy& policy, int64_t now,
                  StoreStatus status, TokenRow& row, AttemptReport& report, std::string& error) {
  const RecordKey& key = *keys.current;
  const Attempt& attempt = item.attempt;
  switch (status) {
    case StoreStatus::kOk: break;
    case StoreStatus::kNotFound:
      report.result = AttemptResult::kUnknownToken;
      report.reason = AttemptReason::kUnknownToken;
      quorvinTokenKind().payRefusal(key, clock, attempt.passcode, attempt.hashed, nullptr);
      return decided(appendEvent(work, now, item.token, attempt, report, error));
    default: return RowCheck::kFailed;
  }
  const TokenKind& kind = tokenKindOf(row);

  // A row of the previous key is taken over: resealed here, bound under the
  // current key when it is written back.
  const bool bound = isBound(key, row) ||
                     (keys.previous != nullptr && isBound(*keys.previous, row) &&
                      resealRow(*keys.previous, key, now, row));
  if (!bound) {
    // Nothing of the row is used: not its state, not its record.
    if (!whyUnbound(work.store, row, report.reason, error)) return RowCheck::kFailed;
    return decided(appendEvent(work, now, item.token, attempt, report, error));
  }
  report.floor = row.state.replayFloor;
  report.generation = row.state.generation;
  if (isOlderCopy(KnownRow{item.knownGeneration, item.knownFloor}, row.state.generation,
                  row.state.replayFloor)) {
    report.reason = AttemptReason::kRolledBack;
    return decided(appendEvent(work, now, item.token, attempt, report, error));
  }
  const Enrolment& enrolment = row.state.enrolment;
  if (enrolment.pending() && now >= enrolment.expires) {
    // Never confirmed in time: the seed it was handed out with is dropped
    // with the row, whatever the attempt was.
    std::vector<SqlRow> deleted;
    if (!run(work.store, "DELETE FROM tokens WHERE id = $1 RETURNING id", {sqlText(item.token)},
             &deleted, error))
      return RowCheck::kFailed;
    work.rows[item.token].status = StoreStatus::kNotFound;
    // A login is answered as any rejection; only a confirmation hears why.
    report.result = attempt.confirmation ? AttemptResult::kExpired : AttemptResult::kRejected;
    report.reason = AttemptReason::kExpired;
    return decided(appendEvent(work, now, item.token, attempt, report, error));
  }
  if (attempt.confirmation && !enrolment.pending()) {
    report.result = AttemptResult::kRefused;
    report.reason = AttemptReason::kNotPending;
    return decided(appendEvent(work, now, item.token, attempt, report, error));
  }
  if (row.state.disabled) {
    report.result = AttemptResult::kRefused;
    report.reason = AttemptReason::kDisabled;
    kind.payRefusal(key, clock, attempt.passcode, attempt.hashed, row.recordText.c_str());
    return decided(appendEvent(work, now, item.token, attempt, report, error));
  }
  if (const int64_t refused = secondsRefused(policy, row.state.throttle, now); refused > 0) {
    // Not verified and not counted: only the event is written.
    report.result = AttemptResult::kRefused;
    report.reason = AttemptReason::kThrottled;
    report.secondsRefused = refused;
    report.refusedUntil = now + refused;
    kind.payRefusal(key, clock, attempt.passcode, attempt.hashed, row.recordText.c_str());
    return decided(appendEvent(work, now, item.token, attempt, report, error));
  }
  if (enrolment.pending() && !attempt.confirmation) {
    // Answered and counted as a wrong passcode would be, so that a login
    // cannot tell a pending token from a wrong passcode.
    report.result = AttemptResult::kRejected;
    report.reason = AttemptReason::kPending;
    kind.payRefusal(key, clock, attempt.passcode, attempt.hashed, row.recordText.c_str());
    countFailure(policy, key, item, now, row, report);
    return decided(writeRow(work, key, row, error) &&
                   appendEvent(work, now, item.token, attempt, report, error));
  }
  return RowCheck::kGoOn;
}

}  // namespace quorvin::store
