// The second half of the next-passcode dialogue: an attempt that carries the
// state of a next-passcode answer, on a bound, usable row. It stands only
// when the state holds for the row as it is now and has not expired, and
// its passcode is the one of the time step right after the state's; it is
// then verified as a resynchronisation, which moves the drift and the floor.
#include "store/clock_fix.h"
#include "store/generation.h"
#include "store/next_passcode.h"
#include "store/verify_steps.h"

namespace quorvin::store {
namespace {

// A failure of the second half: counted in the record as well as the
// throttle, so that the row, and with it the binding every state is checked
// against, changes: the state is spent whatever the attempt was.
bool countSecondHalf(BatchWork& work, const BatchAttempt& item, const TokenKind& kind,
                     const RecordKey& key, const Clock& clock, const ThrottlePolicy& policy,
                     int64_t now, bool stored, TokenRow& row, AttemptReport& report,
                     std::string& error) {
  const Attempt& attempt = item.attempt;
  if (!stored && !kind.countRejection(key, clock, row.recordText)) {
    report.result = AttemptResult::kDamaged;
    report.reason = AttemptReason::kDamaged;
    return appendEvent(work, now, item.token, attempt, report, error);
  }
  countFailure(policy, key, item, now, row, report);
  return writeRow(work, key, row, error) &&
         appendEvent(work, now, item.token, attempt, report, error);
}

// The way back through the dialogue: the state vouches that the first
// passcode was |step|'s, among the fresh steps below the floor when it was
// made (the row's binding has not changed since, so neither have they); the
// next passcode must be |step|+1's. Then the token goes back there as
// `quorvin step-back` takes it, the steps spent while the clock was ahead
// still refused, and the login stands.
bool stepBackByState(BatchWork& work, const BatchAttempt& item, const TokenKind& kind,
                     const RecordKey& key, const Clock& clock, const ThrottlePolicy& policy,
                     int64_t now, StateCheck check, int64_t step, TokenRow& row,
                     AttemptReport& report, std::string& error) {
  const Attempt& attempt = item.attempt;
  const ClockFix fix = row.state.clock;
  int64_t lowest = 0;
  int64_t highest = 0;
  const bool fresh = wayBackRange(fix, lowest, highest) && step >= lowest && step <= highest;
  StepBackFound found;
  NewRecord out;
  KindAnswer answer = KindAnswer::kRejected;
  if (fresh && kind.stepBack != nullptr && !attempt.hashed)
    answer = kind.stepBack(
        StepBackCall{key, clock, row.recordText, nullptr, attempt.passcode, step, step, fix},
        found, out);
  if (answer == KindAnswer::kUnreadable) {
    report.result = AttemptResult::kDamaged;
    report.reason = AttemptReason::kDamaged;
    return appendEvent(work, now, item.token, attempt, report, error);
  }
  report.driftBefore = report.driftAfter = found.driftBefore;
  const bool nextPasscode = answer == KindAnswer::kAccepted && found.step == step;
  // As on the way forward, the first half's PIN is judged only now.
  if (!nextPasscode || check != StateCheck::kHolds || attempt.confirmation) {
    report.reason = nextPasscode && check == StateCheck::kHoldsWrongPin
                        ? AttemptReason::kWrongPin
                        : AttemptReason::kNotNextPasscode;
    return countSecondHalf(work, item, kind, key, clock, policy, now, false, row, report, error);
  }
  row.recordText = out.text;
  stepBackTo(row.state, step + 1);
  // The floor goes down on purpose: a new generation, so that a running
  // service that remembers the higher one takes the row as it is now, while
  // the band keeps what was spent (known_row.h).
  if (!nextGeneration(work.store, row.state.generation + 1, row.state.generation, error))
    return false;
  report.result = AttemptResult::kAccepted;
  report.reason = AttemptReason::kNone;
  report.driftAfter = found.driftAfter;
  report.floor = row.state.replayFloor;
  report.generation = row.state.generation;
  return writeRow(work, key, row, error) &&
         appendEvent(work, now, item.token, attempt, report, error);
}

}  // namespace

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
  } else if (state.step < row.state.replayFloor) {
    // The first half found its passcode below the floor, among the steps a
    // way back may take: this is the way back (clock_fix.h).
    return stepBackByState(work, item, kind, key, clock, policy, now, check, state.step, row,
                           report, error);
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
      if (attempt.confirmation) {
        // The first half was a pending token's confirmation: this ends it.
        report.result = AttemptResult::kConfirmed;
        row.state.enrolment = Enrolment{0, now};
      }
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
  return countSecondHalf(work, item, kind, key, clock, policy, now, stored, row, report, error);
}

}  // namespace quorvin::store
