#include "store/clock_fix.h"

#include <algorithm>
#include <limits>

#include "src/passcode/passcode_generator.h"
#include "src/primitives/hex.h"
#include "src/primitives/secure.h"
#include "src/record/record_envelope.h"
#include "store/generation.h"
#include "store/row_binding.h"
#include "store/transaction.h"
#include "store/verification.h"

namespace quorvin::store {
namespace {

// How far from the service's clock a way back looks: the day a
// resynchronisation searches.
constexpr int64_t kStepBackReach = 1440;

bool inBand(const ClockFix& fix, int64_t position) {
  return fix.spentTo != 0 && position >= fix.spentFrom && position <= fix.spentTo;
}

// Eight digits, as a passcode is typed (two groups of four may be split by
// one space or one hyphen); anything else matches nothing.
bool typedPasscode(const std::string& typed, char out[kPasscodeTextSize]) {
  std::string text = typed;
  const char* passcode = attemptPasscode(text);
  const std::size_t length = std::char_traits<char>::length(passcode);
  bool digits = length == kPasscodeDigits;
  for (std::size_t i = 0; digits && i < length; ++i) digits = passcode[i] >= '0' && passcode[i] <= '9';
  if (digits) std::copy(passcode, passcode + kPasscodeDigits + 1, out);
  secureWipe(text.data(), text.size());
  return digits;
}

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

bool isFreshStep(const TokenState& state, int64_t position) {
  return position > state.replayFloor && !inBand(state.clock, position);
}

void noteResync(TokenState& state, int64_t firstStep) {
  state.clock.jumpFloor = state.replayFloor;
  state.clock.jumpStep = firstStep;
}

StoreStatus stepBack(Store& store, const RecordKey& key, const std::string& token,
                     const std::string& first, const std::string& next, const Clock& clock,
                     const ThrottlePolicy& policy, StepBackReport& report, std::string& error) {
  report = StepBackReport{};
  struct Working {
    OpenedRecord opened;
    char seedHex[2 * kRecordSeedSize + 1];
    char typed[2][kPasscodeTextSize];
    char candidate[kPasscodeTextSize];
    char out[kRecordTextSize];
  } w{};
  ScopedWipe<Working> wipe(w);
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
  if (!isBound(key, row) || !openRecordText(key, row.recordText, w.opened)) {
    report.result = StepBackResult::kDamaged;
    return StoreStatus::kDamaged;
  }
  const int32_t driftBefore = w.opened.record.drift;
  report.driftAfter = driftBefore;
  if (row.state.disabled || row.state.enrolment.pending() ||
      secondsRefused(policy, row.state.throttle, now) > 0) {
    report.result = StepBackResult::kRefused;
    return StoreStatus::kOk;
  }
  const ClockFix fix = row.state.clock;
  if (fix.jumpStep == 0) {
    report.result = StepBackResult::kNoJump;
    return StoreStatus::kOk;
  }

  // The fresh steps: above the floor the resynchronisation moved from, the
  // pair below the first step it revealed, none in a band already spent,
  // within a day of the clock.
  const int64_t nowStep = now / 60;
  const int64_t lowest = std::max({fix.jumpFloor + 1, nowStep - kStepBackReach, int64_t{0}});
  const int64_t highest = std::min({fix.jumpStep - 2, nowStep + kStepBackReach,
                                    int64_t{std::numeric_limits<int32_t>::max()} - 1});
  int64_t matched = -1;
  if (typedPasscode(first, w.typed[0]) && typedPasscode(next, w.typed[1])) {
    hexEncodeUpper(w.seedHex, w.opened.plaintext + kSeedOffset, kRecordSeedSize);
    for (int64_t step = lowest; step <= highest && matched < 0; ++step) {
      if (inBand(fix, step) || inBand(fix, step + 1)) continue;
      generatePasscode(w.candidate, w.seedHex, static_cast<int32_t>(step), 0);
      if (!constantTimeEqual(w.candidate, w.typed[0], kPasscodeDigits)) continue;
      generatePasscode(w.candidate, w.seedHex, static_cast<int32_t>(step + 1), 0);
      if (constantTimeEqual(w.candidate, w.typed[1], kPasscodeDigits)) matched = step;
    }
  }

  if (matched < 0) {
    // Counted as a wrong passcode is: the pair is a guess like any other.
    row.state.throttle = stateAfterRejection(
        policy, row.state.throttle, wrongPasscodeFingerprint(key, token, w.typed[0], false), now);
    report.result = StepBackResult::kRejected;
    if (!writeRow(store, key, row, error) ||
        !appendEvent(store, now, token, AttemptResult::kRejected, AttemptReason::kNoMatch,
                     driftBefore, driftBefore, error) ||
        !transaction.commit(error))
      return StoreStatus::kError;
    return StoreStatus::kOk;
  }

  // The record as an acceptance of step s+1 at this clock leaves it: its
  // replay position (lastMatchTime / 60 + drift) is s+1.
  const int64_t position = matched + 1;
  TokenRecord& record = w.opened.record;
  record.drift = static_cast<int32_t>(position - nowStep);
  record.lastMatchTime = now;
  record.lastAcceptTime = now;
  record.acceptCount += 1;
  sealRecord(key, now, w.opened.plaintext, w.out, record);
  row.recordText.assign(w.out, kRecordTextLength);
  // Spent while the clock was ahead: from the first step the
  // resynchronisation revealed up to the floor. A band left by an earlier way
  // back that is still above the new floor stays spent with it.
  ClockFix after{0, 0, fix.jumpStep, row.state.replayFloor};
  if (fix.spentTo > position) {
    after.spentFrom = std::min(after.spentFrom, fix.spentFrom);
    after.spentTo = std::max(after.spentTo, fix.spentTo);
  }
  row.state.clock = after;
  row.state.replayFloor = position;
  // The floor goes down on purpose: a new generation, so that a running
  // service that remembers the higher one takes the row as it is now, while
  // the band keeps what was spent (known_row.h).
  if (!nextGeneration(store, row.state.generation + 1, row.state.generation, error))
    return StoreStatus::kError;
  row.state.throttle = ThrottleState{0, 0, {}};
  report.result = StepBackResult::kMoved;
  report.floorAfter = position;
  report.driftAfter = record.drift;
  report.spentFrom = after.spentFrom;
  report.spentTo = after.spentTo;
  if (!writeRow(store, key, row, error) ||
      !appendEvent(store, now, token, AttemptResult::kAccepted, AttemptReason::kNone, driftBefore,
                   record.drift, error) ||
      !transaction.commit(error))
    return StoreStatus::kError;
  return StoreStatus::kOk;
}

}  // namespace quorvin::store
