// The second half of the next-passcode dialogue on the user path: a login
// naming a user (or a token a user owns) that carries the state of a
// next_passcode answer (user_next_passcode.h). The state names the token the
// first half found among the user's; it stands only when it holds for that
// token's row and the user's row as they are now and has not expired, and
// its passcode is that token's of the time step right after the state's. It
// is then verified as a resynchronisation, which moves the token's drift and
// floor and clears the user's failures. Anything else is counted once on the
// user, as every wrong login for a user is; both rows are written whatever
// came of it, so the state is spent by its first use.
#include "store/clock_fix.h"
#include "store/known_row.h"
#include "store/row_binding.h"
#include "store/user_next_passcode.h"
#include "store/verify_steps.h"

namespace quorvin::store {
namespace {

// The token the state names among the user's usable ones, each one's tag
// computed whatever an earlier gave; null for none.
TokenRow* namedToken(BatchWork& work, const BatchAttempt& item, const Resolved& resolved,
                     const KeyRing& keys, int64_t now, const UserNextPasscodeState& state) {
  TokenRow* named = nullptr;
  for (const std::string& id : resolved.tokens) {
    TokenRow* row = usableRowForUser(work, item, resolved, keys, now, id);
    if (row == nullptr) continue;
    if (userStateNames(*keys.current, resolved.user, id, state) && named == nullptr) named = row;
  }
  return named;
}

}  // namespace

bool verifyUserNextPasscode(BatchWork& work, const BatchAttempt& item, const Resolved& resolved,
                            const KeyRing& keys, const Clock& clock, const ThrottlePolicy& policy,
                            int64_t now, UserRow& user, const RecordKey& userKey,
                            AttemptReport& report, std::string& error) {
  const RecordKey& key = *keys.current;
  const Attempt& attempt = item.attempt;
  report.result = AttemptResult::kRejected;
  report.reason = AttemptReason::kStateInvalid;
  UserNextPasscodeState state;
  TokenRow* row = parseUserNextPasscodeState(attempt.state, state)
                      ? namedToken(work, item, resolved, keys, now, state)
                      : nullptr;
  StateCheck check = StateCheck::kInvalid;
  if (row != nullptr) {
    check = checkUserNextPasscodeState(
        key, UserStateRows{user.name, row->token, bindingOf(key, *row), user.binding}, state);
  }
  bool counted = false;  // the rejection counted in the token's record
  if (row == nullptr) {
    // No token of the user's to verify against: what a plain rejection costs.
    quorvinTokenKind().payRefusal(key, clock, attempt.passcode, attempt.hashed, nullptr);
  } else if (check != StateCheck::kInvalid && now >= state.expires) {
    report.reason = AttemptReason::kStateExpired;
  } else if (check != StateCheck::kInvalid) {
    const TokenKind& kind = tokenKindOf(*row);
    NewRecord out;
    const KindVerdict call = kind.verify(
        KindCall{key, clock, ExportKind::kResync, row->recordText, attempt.passcode,
                 attempt.hashed, 0},
        out);
    if (call.answer == KindAnswer::kUnreadable) {
      report.result = AttemptResult::kDamaged;
      report.reason = AttemptReason::kDamaged;
      return appendEvent(work, now, row->token, attempt, report, error);
    }
    report.driftBefore = call.verdict.driftBefore;
    report.driftAfter = call.verdict.driftBefore;
    const bool nextPasscode = call.answer == KindAnswer::kAccepted &&
                              call.verdict.positionAfter == state.step + 1 &&
                              isFreshStep(row->state, call.verdict.positionAfter);
    // The first half's PIN is judged here, once the holder has shown the
    // token's next passcode: the same work was done whatever it was.
    if (nextPasscode && check == StateCheck::kHolds) {
      row->recordText = out.text;
      noteResync(row->state, state.step);
      row->state.replayFloor = call.verdict.positionAfter;
      report.result = AttemptResult::kAccepted;
      report.reason = AttemptReason::kNone;
      report.token = row->token;
      report.driftAfter = call.verdict.driftAfter;
      report.floor = row->state.replayFloor;
      report.seen.push_back({row->token, row->state.generation, row->state.replayFloor});
      user.throttle = ThrottleState{0, 0, {}};
      return writeRow(work, key, *row, error) && storeUser(work, userKey, user, report, error) &&
             appendEvent(work, now, row->token, attempt, report, error);
    }
    report.reason = nextPasscode ? AttemptReason::kWrongPin : AttemptReason::kNotNextPasscode;
    // A plain rejection's record counts it already; an acceptance elsewhere
    // in the day must not move the drift.
    if (call.answer == KindAnswer::kRejected) {
      row->recordText = out.text;
      counted = true;
    }
  }
  if (row != nullptr) {
    // Counted in the token's record too, so that its row, and with it the
    // binding every state of it is checked against, changes.
    if (!counted && !tokenKindOf(*row).countRejection(key, clock, row->recordText)) {
      report.result = AttemptResult::kDamaged;
      report.reason = AttemptReason::kDamaged;
      return appendEvent(work, now, row->token, attempt, report, error);
    }
    report.seen.push_back({row->token, row->state.generation, row->state.replayFloor});
    if (!writeRow(work, key, *row, error)) return false;
  }
  // Counted once on the user, as any wrong login for the user is.
  const std::string fingerprint =
      wrongPasscodeFingerprint(key, user.name, attempt.passcode, attempt.hashed, {});
  user.throttle = stateAfterRejection(policy, user.throttle, fingerprint, now);
  if (const int64_t refused = secondsRefused(policy, user.throttle, now); refused > 0)
    report.refusedUntil = now + refused;
  return storeUser(work, userKey, user, report, error) &&
         appendEvent(work, now, row != nullptr ? row->token : item.token, attempt, report, error);
}

}  // namespace quorvin::store
