// Apply the policy to what the token's verifier said of a passcode: the
// store's floor (a passcode stands only beyond it, and outside the steps a
// way back after a clock fix left spent), the PIN's verdict (judged whether
// or not the passcode matched, so a wrong PIN and a wrong passcode cost and
// count alike), the throttle, and the next-passcode offer for a login whose
// passcode may lie further off in the day.
#include <chrono>

#include "store/clock_fix.h"
#include "store/next_passcode.h"
#include "store/verify_steps.h"

namespace quorvin::store {
namespace {

AttemptReason reasonOf(RejectReason reason) {
  switch (reason) {
    case RejectReason::kNone: break;
    case RejectReason::kNoMatch: return AttemptReason::kNoMatch;
    case RejectReason::kReplay: return AttemptReason::kReplay;
    case RejectReason::kMalformed: return AttemptReason::kMalformed;
  }
  return AttemptReason::kNone;
}

}  // namespace

bool applyPolicy(BatchWork& work, const BatchAttempt& item, const TokenKind& kind,
                 const RecordKey& key, const Clock& clock, const ThrottlePolicy& policy,
                 int64_t now, TokenRow& row, const PinVerdict& pin, const KindVerdict& call,
                 NewRecord& out, AttemptReport& report, std::string& error) {
  const Attempt& attempt = item.attempt;
  const AttemptReason pinFailure = pin.reason;
  if (call.answer == KindAnswer::kUnreadable) {
    // The old text stays, and the attempt is reported damaged, without drifts.
    return appendEvent(work, now, item.token, attempt, report, error);
  }
  // The floor guards against an older record text written back into the row:
  // its own replay rule would let passcodes accepted since pass again.
  const bool matched = call.answer == KindAnswer::kAccepted;
  const bool passcodeAccepted = matched && isFreshStep(row.state, call.verdict.positionAfter);
  const bool accepted = passcodeAccepted && pinFailure == AttemptReason::kNone;
  report.result = accepted ? AttemptResult::kAccepted : AttemptResult::kRejected;
  report.reason = accepted                        ? AttemptReason::kNone
                  : pinFailure == AttemptReason::kWrongPin && !passcodeAccepted
                      ? AttemptReason::kWrongPinAndPasscode
                  : pinFailure != AttemptReason::kNone ? pinFailure
                  : matched                            ? AttemptReason::kBelowFloor
                                                       : reasonOf(call.verdict.reason);
  report.driftBefore = call.verdict.driftBefore;
  report.driftAfter = call.verdict.driftAfter;

  if (passcodeAccepted && !accepted) {
    // The passcode was right and the PIN not: the passcode is spent (the
    // floor moves past it, so it cannot be tried with another PIN), the
    // record and its drift stay as they were, and the failure counts as a
    // wrong passcode's does.
    row.state.replayFloor = call.verdict.positionAfter;
    report.floor = row.state.replayFloor;
    report.driftAfter = call.verdict.driftBefore;
    countFailure(policy, key, item, now, row, report, &pin);
    return writeRow(work, key, row, error) &&
           appendEvent(work, now, item.token, attempt, report, error);
  }

  // Only a login searched over the whole login window goes on: a caller that
  // narrowed the window asked for a stricter login, not for a wider one.
  // Whether the PIN was right does not enter into it: the search, the offer
  // and its state's form are the same either way, the PIN's verdict sealed
  // in the state (next_passcode.h).
  const int32_t loginWindow = rulesOf(ExportKind::kLogin).largestWindow;
  // A confirmation is offered it too: a phone whose clock is a day off
  // confirms with its next passcode, as a login resynchronises.
  const bool offerWanted = !accepted && attempt.offerNextPasscode &&
                           attempt.kind == ExportKind::kLogin &&
                           call.answer == KindAnswer::kRejected &&
                           (call.verdict.reason == RejectReason::kNoMatch ||
                            // below the floor, perhaps a clock put right (clock_fix.h)
                            (call.verdict.reason == RejectReason::kReplay &&
                             row.state.clock.jumpStep != 0)) &&
                           settleWindow(attempt.window, loginWindow) == loginWindow;
  bool searching = false;

  // The record the verifier returned is stored either way: a rejection by
  // the floor still counts in the record, as the verifier counted it.
  std::string oldRecordText = std::move(row.recordText);
  row.recordText = out.text;
  // Except for a match in the band a clock fix left spent: storing it would
  // move the record's own replay position into the band (clock_fix.h).
  if (matched && call.verdict.positionAfter > row.state.replayFloor && !passcodeAccepted) {
    row.recordText = oldRecordText;
    report.driftAfter = call.verdict.driftBefore;
    if (!kind.countRejection(key, clock, row.recordText)) {
      report.result = AttemptResult::kDamaged;
      report.reason = AttemptReason::kDamaged;
      return appendEvent(work, now, item.token, attempt, report, error);
    }
  }
  if (accepted) {
    if (attempt.kind == ExportKind::kResync) noteResync(row.state, call.verdict.positionAfter);
    row.state.replayFloor = call.verdict.positionAfter;
    report.floor = row.state.replayFloor;
    row.state.throttle = ThrottleState{0, 0, {}};
    if (attempt.confirmation) {
      report.result = AttemptResult::kConfirmed;
      row.state.enrolment = Enrolment{0, now};
    }
  } else {
    // Whether the day's search can help is the state's before this failure.
    const bool mayHelp = offerWanted && daySearchMayHelp(row.state.throttle);
    countFailure(policy, key, item, now, row, report, &pin);
    if (mayHelp) {
      searching = work.searches == nullptr ||
                  admitDaySearch(*work.searches, std::chrono::steady_clock::now());
      report.daySearched = searching;
      report.daySearchOverBudget = !searching;
      markDaySearchOwed(row.state.throttle, !searching);
    }
  }
  if (!writeRow(work, key, row, error) ||
      !appendEvent(work, now, item.token, attempt, report, error))
    return false;
  if (searching) {
    // Stored as the rejection it is, and counted, whatever the search finds:
    // a guess through the wider window costs what any guess costs. A state
    // is bound to the row as written here, so that any later write spends it.
    work.offers.push_back(NextPasscodeOffer{
        &kind,
        ResyncSearch{&key, std::move(oldRecordText), attempt.passcode, attempt.hashed, false, 0},
        work.writes.size() - 1, &report, row, now + kNextPasscodeStateSeconds,
        pinFailure == AttemptReason::kNone});
  }
  return true;
}

}  // namespace quorvin::store
