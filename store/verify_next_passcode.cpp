// The second half of the next-passcode dialogue: an attempt that carries the
// state of a next-passcode answer, on a bound, usable row. It stands only
// when the state holds for the row as it is now and has not expired, and
// its passcode is the one of the time step right after the state's; it is
// then verified as a resynchronisation, which moves the drift and the floor.
#include "store/clock_fix.h"
#include "store/next_passcode.h"
#include "store/verify_steps.h"

namespace quorvin::store {

bool verifyNextPasscode(BatchWork& work, const BatchAttempt& item, const TokenKind& kind,
                        const RecordKey& key, const Clock& clock, const ThrottlePolicy& policy,
                        int64_t now, TokenRow& row, AttemptReport& report, std::string& error) {
  const Attempt& attempt = item.attempt;
  report.result = AttemptResult::kRejected;
  NextPasscodeState state;
  bool stored = false;
  const StateCheck check = parseNextPasscodeState(attempt.state, state)
                               ? checkNextPasscodeState(key, item.token, state, row.binding)
                               : StateCheck::kInvalid;
  if (check == StateCheck::kInvalid) {
    report.reason = AttemptReason::kStateInvalid;
  } else if (now >= state.expires) {
    report.reason = AttemptReason::kStateExpired;
  } else {
    // The next passcode goes through the token's verifier as a
    // resynchronisation, and stands only when it matched the step right
    // after the state's.
    NewRecord out;
    const KindVerdict call = kind.verify(
        KindCall{key, clock, ExportKind::kResync, row.recordText, attempt.passcode,
                 attempt.hashed, 0},
        out);
    if (call.answer == KindAnswer::kUnreadable) {
      report.result = AttemptResult::kDamaged;
      report.reason = AttemptReason::kDamaged;
      return appendEvent(work, now, item.token, attempt, report, error);
    }
    report.driftBefore = call.verdict.driftBefore;
    const bool nextPasscode = call.answer == KindAnswer::kAccepted &&
                              call.verdict.positionAfter == state.step + 1 &&
                              isFreshStep(row.state, call.verdict.positionAfter);
    // The first half's PIN is judged here, once the holder has shown the
    // token's next passcode: the same work was done whatever it was.
    const bool accepted = nextPasscode && check == StateCheck::kHolds;
    if (accepted) {
      row.recordText = out.text;
      noteResync(row.state, state.step);
      row.state.replayFloor = call.verdict.positionAfter;
      row.state.throttle = ThrottleState{0, 0, {}};
      report.result = AttemptResult::kAccepted;
      report.reason = AttemptReason::kNone;
      report.driftAfter = call.verdict.driftAfter;
      report.floor = row.state.replayFloor;
      return writeRow(work, key, row, error) &&
             appendEvent(work, now, item.token, attempt, report, error);
    }
    report.reason = !nextPasscode                  ? AttemptReason::kNotNextPasscode
                    : check == StateCheck::kHoldsWrongPin ? AttemptReason::kWrongPin
                                                          : AttemptReason::kNotNextPasscode;
    report.driftAfter = call.verdict.driftBefore;
    // A plain rejection's record counts it already; an acceptance elsewhere
    // in the day must not move the drift.
    if (call.answer == KindAnswer::kRejected) {
      row.recordText = out.text;
      stored = true;
    }
  }
  // Counted in the record as well as the throttle, so that the row, and with
  // it the binding every state is checked against, changes: the state is
  // spent whatever the attempt was.
  if (!stored && !kind.countRejection(key, clock, row.recordText)) {
    report.result = AttemptResult::kDamaged;
    report.reason = AttemptReason::kDamaged;
    return appendEvent(work, now, item.token, attempt, report, error);
  }
  countFailure(policy, key, item, now, row, report);
  return writeRow(work, key, row, error) &&
         appendEvent(work, now, item.token, attempt, report, error);
}

}  // namespace quorvin::store
