#include "store/clock_fix.h"

#include <algorithm>

#include "src/primitives/secure.h"
#include "store/generation.h"
#include "store/row_binding.h"
#include "store/token_kind.h"
#include "store/transaction.h"
#include "store/verification.h"

namespace quorvin::store {
namespace {

// A passcode as typed, a group separator removed (attemptPasscode): the
// token's kind judges its shape.
struct TypedPasscode {
  std::string text;
  const char* passcode;
  explicit TypedPasscode(const std::string& typed) : text(typed), passcode(attemptPasscode(text)) {}
  ~TypedPasscode() { secureWipe(text.data(), text.size()); }
  TypedPasscode(const TypedPasscode&) = delete;
  TypedPasscode& operator=(const TypedPasscode&) = delete;
};

bool appendEvent(Store& store, int64_t now, const std::string& token, AttemptResult result,
                 AttemptReason reason, int32_t driftBefore, int32_t driftAfter,
                 std::string& error) {
  const char* why = reasonName(reason);
  return run(store,
             "INSERT INTO events (time, token, export, result, reason, drift_before, drift_after,"
             " front_end) VALUES ($1, $2, $3, $4, $5, $6, $7, $8)",
             {sqlInteger(now), sqlText(token), sqlText(exportNameOf(ExportKind::kResync)),
              sqlText(resultName(result)), *why == '\0' ? sqlNull() : sqlText(why),
              sqlInteger(driftBefore), sqlInteger(driftAfter), sqlText("tool")},
             nullptr, error);
}

}  // namespace

bool inSpentBand(const ClockFix& fix, int64_t position) {
  return fix.spentTo != 0 && position >= fix.spentFrom && position <= fix.spentTo;
}

bool isFreshStep(const TokenState& state, int64_t position) {
  return position > state.replayFloor && !inSpentBand(state.clock, position);
}

void noteResync(TokenState& state, int64_t firstStep) {
  state.clock.jumpFloor = state.replayFloor;
  state.clock.jumpStep = firstStep;
}

bool wayBackRange(const ClockFix& fix, int64_t& lowest, int64_t& highest) {
  lowest = std::max(fix.jumpFloor + 1, int64_t{0});
  highest = fix.jumpStep - 2;
  return fix.jumpStep != 0;
}

void stepBackTo(TokenState& state, int64_t position) {
  const ClockFix fix = state.clock;
  // Spent while the clock was ahead: from the first step the
  // resynchronisation revealed up to the floor. A band left by an earlier way
  // back that is still above the new floor stays spent with it.
  ClockFix after{0, 0, fix.jumpStep, state.replayFloor};
  if (fix.spentTo > position) {
    after.spentFrom = std::min(after.spentFrom, fix.spentFrom);
    after.spentTo = std::max(after.spentTo, fix.spentTo);
  }
  state.clock = after;
  state.replayFloor = position;
  state.throttle = ThrottleState{0, 0, {}};
}

StoreStatus stepBack(Store& store, const RecordKey& key, const std::string& token,
                     const std::string& first, const std::string& next, const Clock& clock,
                     const ThrottlePolicy& policy, StepBackReport& report, std::string& error) {
  report = StepBackReport{};
  const TypedPasscode typedFirst(first);
  const TypedPasscode typedNext(next);
  Transaction transaction(store);
  TokenRow row;
  if (!transaction.begin(error)) return StoreStatus::kError;
  switch (readLockedRow(store, token, row, error)) {
    case StoreStatus::kOk: break;
    case StoreStatus::kNotFound: report.result = StepBackResult::kNotFound; return StoreStatus::kNotFound;
    default: return StoreStatus::kError;
  }
  const int64_t now = readClock(clock);
  report.floorBefore = report.floorAfter = row.state.replayFloor;
  if (!isBound(key, row)) {
    report.result = StepBackResult::kDamaged;
    return StoreStatus::kDamaged;
  }
  const TokenKind& kind = tokenKindOf(row);
  report.kind = kind.name;
  if (kind.stepBack == nullptr) {
    report.result = StepBackResult::kNotForKind;
    return StoreStatus::kOk;
  }
  if (!kind.opens(key, row.recordText)) {
    report.result = StepBackResult::kDamaged;
    return StoreStatus::kDamaged;
  }
  if (row.state.disabled || row.state.enrolment.pending() ||
      secondsRefused(policy, row.state.throttle, now) > 0) {
    report.result = StepBackResult::kRefused;
    return StoreStatus::kOk;
  }
  const ClockFix fix = row.state.clock;
  int64_t lowest = 0;
  int64_t highest = 0;
  if (!wayBackRange(fix, lowest, highest)) {
    report.result = StepBackResult::kNoJump;
    return StoreStatus::kOk;
  }

  // The fresh steps, none in a band already spent; the kind keeps to those
  // within a day of the clock, in steps of its own.
  StepBackFound found;
  NewRecord out;
  const KindAnswer answer = kind.stepBack(
      StepBackCall{key, clock, row.recordText, typedFirst.passcode, typedNext.passcode, lowest,
                   highest, fix},
      found, out);
  if (answer == KindAnswer::kUnreadable) {
    report.result = StepBackResult::kDamaged;
    return StoreStatus::kDamaged;
  }
  if (found.noWayBack) {
    report.result = StepBackResult::kNotForKind;
    return StoreStatus::kOk;
  }
  report.driftAfter = found.driftBefore;

  if (answer != KindAnswer::kAccepted) {
    // Counted as a wrong passcode is: the pair is a guess like any other.
    row.state.throttle = stateAfterRejection(
        policy, row.state.throttle,
        wrongPasscodeFingerprint(key, token, typedFirst.passcode, false), now);
    report.result = StepBackResult::kRejected;
    if (!writeRow(store, key, row, error) ||
        !appendEvent(store, now, token, AttemptResult::kRejected, AttemptReason::kNoMatch,
                     found.driftBefore, found.driftBefore, error) ||
        !transaction.commit(error))
      return StoreStatus::kError;
    return StoreStatus::kOk;
  }

  const int64_t position = found.step + 1;
  row.recordText = out.text;
  stepBackTo(row.state, position);
  // The floor goes down on purpose: a new generation, so that a running
  // service that remembers the higher one takes the row as it is now, while
  // the band keeps what was spent (known_row.h).
  if (!nextGeneration(store, row.state.generation + 1, row.state.generation, error))
    return StoreStatus::kError;
  report.result = StepBackResult::kMoved;
  report.floorAfter = position;
  report.driftAfter = found.driftAfter;
  report.spentFrom = row.state.clock.spentFrom;
  report.spentTo = row.state.clock.spentTo;
  if (!writeRow(store, key, row, error) ||
      !appendEvent(store, now, token, AttemptResult::kAccepted, AttemptReason::kNone,
                   found.driftBefore, found.driftAfter, error) ||
      !transaction.commit(error))
    return StoreStatus::kError;
  return StoreStatus::kOk;
}

}  // namespace quorvin::store
