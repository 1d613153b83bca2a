#include "store/day_confirmation.h"

#include "store/clock_fix.h"
#include "store/row_binding.h"
#include "store/token_kind.h"
#include "store/transaction.h"

namespace quorvin::store {
namespace {

SqlValue originValue(const std::string& value) {
  return value.empty() ? sqlNull() : sqlText(originText(value));
}

SqlValue optionalInteger(const std::optional<int32_t>& value) {
  return value ? sqlInteger(*value) : sqlNull();
}

// |user|: the user the token belongs to (its bound row's owner), so that
// the event is in the user's log too; empty for none.
bool appendEvent(Store& store, int64_t now, const std::string& token, const std::string& user,
                 const char* exportName, const Origin* told, const AttemptReport& report,
                 std::string& error) {
  const Origin none;
  const Origin& origin = told != nullptr ? *told : none;
  const char* reason = reasonName(report.reason);
  return run(store,
             "INSERT INTO events (time, token, export, result, reason, drift_before, drift_after,"
             " front_end, peer, nas, calling_station, pam_service, pam_rhost, pam_tty, user_name)"
             " VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15)",
             {sqlInteger(now), sqlText(token), sqlText(exportName),
              sqlText(resultName(report.result)),
              *reason == '\0' ? sqlNull() : sqlText(reason), optionalInteger(report.driftBefore),
              optionalInteger(report.driftAfter), originValue(origin.frontEnd),
              originValue(origin.peer), originValue(origin.nas), originValue(origin.station),
              originValue(origin.service), originValue(origin.rhost), originValue(origin.tty),
              user.empty() ? sqlNull() : sqlText(user)},
             nullptr, error);
}

// acrossTheDay is both: a pending token's confirmation (|confirming|) and
// a confirmed token's resynchronisation, which differ only in whom they
// admit, what their event is called and what a success ends.
StoreStatus acrossTheDay(Store& store, const std::string& token, const char* first,
                         const char* next, const KeyRing& keys, const Clock& clock,
                         const ThrottlePolicy& policy, const KnownRow& known, const Origin* origin,
                         bool confirming, AttemptReport& report, std::string& error) {
  const char* exportName = confirming ? "enrol" : "sync";
  const RecordKey& key = *keys.current;
  report = AttemptReport{AttemptResult::kDamaged, AttemptReason::kDamaged, std::nullopt,
                         std::nullopt, 0};
  Transaction transaction(store);
  TokenRow row;
  if (!transaction.begin(error)) return StoreStatus::kError;
  const StoreStatus read = readLockedRow(store, token, row, error);
  const int64_t now = readClock(clock);
  // The owner is believed only once the row's binding is checked.
  std::string user;
  const auto finish = [&](bool write) {
    if ((write && !writeRow(store, key, row, error)) ||
        !appendEvent(store, now, token, user, exportName, origin, report, error) || !transaction.commit(error))
      return StoreStatus::kError;
    return report.result == AttemptResult::kUnknownToken ? StoreStatus::kNotFound
                                                         : StoreStatus::kOk;
  };
  if (read == StoreStatus::kNotFound) {
    report.result = AttemptResult::kUnknownToken;
    report.reason = AttemptReason::kUnknownToken;
    return finish(false);
  }
  if (read != StoreStatus::kOk) return StoreStatus::kError;
  // As a one-passcode confirmation: a row of the previous key is taken over.
  const bool bound = isBound(key, row) ||
                     (keys.previous != nullptr && isBound(*keys.previous, row) &&
                      resealRow(*keys.previous, key, now, row));
  if (!bound) return finish(false);
  user = row.state.owner;
  report.floor = row.state.replayFloor;
  report.generation = row.state.generation;
  if (isOlderCopy(known, row.state.generation, row.state.replayFloor)) {
    report.reason = AttemptReason::kRolledBack;
    return finish(false);
  }
  const Enrolment& enrolment = row.state.enrolment;
  if (enrolment.pending() && now >= enrolment.expires) {
    if (!run(store, "DELETE FROM tokens WHERE id = $1", {sqlText(token)}, nullptr, error))
      return StoreStatus::kError;
    report.result = AttemptResult::kExpired;
    report.reason = AttemptReason::kExpired;
    return finish(false);
  }
  report.result = AttemptResult::kRefused;
  if (confirming && !enrolment.pending()) {
    report.reason = AttemptReason::kNotPending;
    return finish(false);
  }
  if (!confirming && enrolment.pending()) {
    // Not yet confirmed: its holder confirms it, with two passcodes too.
    report.reason = AttemptReason::kPending;
    return finish(false);
  }
  if (row.state.disabled) {
    report.reason = AttemptReason::kDisabled;
    return finish(false);
  }
  if (const int64_t refused = secondsRefused(policy, row.state.throttle, now); refused > 0) {
    report.reason = AttemptReason::kThrottled;
    report.secondsRefused = refused;
    report.refusedUntil = now + refused;
    return finish(false);
  }

  // The first passcode through the day; the second on the record the first
  // left, which must place it exactly one step later. Both through the
  // token's kind (token_kind.h), as every verification of the store is.
  const TokenKind& kind = tokenKindOf(row);
  NewRecord afterFirst, afterNext;
  const KindVerdict one =
      kind.verify(KindCall{key, clock, ExportKind::kResync, row.recordText, first, false, 0},
                  afterFirst);
  if (one.answer == KindAnswer::kUnreadable) return finish(false);
  report.driftBefore = one.verdict.driftBefore;
  report.driftAfter = one.verdict.driftBefore;
  const bool firstMatched =
      one.answer == KindAnswer::kAccepted && isFreshStep(row.state, one.verdict.positionAfter);
  bool confirmed = false;
  KindVerdict two{};
  if (firstMatched) {
    two = kind.verify(KindCall{key, clock, ExportKind::kResync, afterFirst.text, next, false, 0},
                      afterNext);
    confirmed = two.answer == KindAnswer::kAccepted &&
                two.verdict.positionAfter == one.verdict.positionAfter + 1;
  }
  report.result = AttemptResult::kRejected;
  if (!confirmed) {
    // The record stays as it was: neither passcode moves the drift alone.
    report.reason = firstMatched ? AttemptReason::kNotNextPasscode : AttemptReason::kNoMatch;
    row.state.throttle = stateAfterRejection(
        policy, row.state.throttle, wrongPasscodeFingerprint(key, token, first, false), now);
    if (const int64_t refused = secondsRefused(policy, row.state.throttle, now); refused > 0)
      report.refusedUntil = now + refused;
    return finish(true);
  }
  row.recordText = afterNext.text;
  // A resynchronisation like any other: a clock corrected later can step
  // back (clock_fix.h).
  noteResync(row.state, one.verdict.positionAfter);
  row.state.replayFloor = two.verdict.positionAfter;
  row.state.throttle = ThrottleState{0, 0, {}};
  if (confirming) row.state.enrolment = Enrolment{0, now};
  report.result = confirming ? AttemptResult::kConfirmed : AttemptResult::kAccepted;
  report.reason = AttemptReason::kNone;
  report.driftAfter = two.verdict.driftAfter;
  report.floor = row.state.replayFloor;
  return finish(true);
}

}  // namespace

StoreStatus confirmAcrossTheDay(Store& store, const std::string& token, const char* first,
                                const char* next, const KeyRing& keys, const Clock& clock,
                                const ThrottlePolicy& policy, const KnownRow& known,
                                const Origin* origin, AttemptReport& report, std::string& error) {
  return acrossTheDay(store, token, first, next, keys, clock, policy, known, origin, true, report,
                      error);
}

StoreStatus resyncAcrossTheDay(Store& store, const std::string& token, const char* first,
                               const char* next, const KeyRing& keys, const Clock& clock,
                               const ThrottlePolicy& policy, const Origin* origin,
                               AttemptReport& report, std::string& error) {
  return acrossTheDay(store, token, first, next, keys, clock, policy, KnownRow{}, origin, false,
                      report, error);
}

}  // namespace quorvin::store
