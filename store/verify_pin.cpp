// The PIN's part of a verification: its Argon2id check made ahead of the
// transaction, against the row as it stood then (no row lock, and with
// SQLite no store lock, is held for tens of milliseconds), and judged again
// under the lock should the PIN have changed meanwhile.
#include "store/pin.h"
#include "store/row_columns.h"
#include "store/verify_steps.h"

namespace quorvin::store {
namespace {

bool pinGiven(const Attempt& attempt) { return attempt.pin != nullptr && *attempt.pin != '\0'; }

// Whether |attempt| pays for a PIN hash: a token with a PIN, a PIN given, or
// PINs required. Only a token without a PIN, logging in without one where
// PINs are not required, goes without.
bool pinMatters(const Attempt& attempt, const std::string& hash) {
  return !attempt.confirmation && (!hash.empty() || pinGiven(attempt) || attempt.pinRequired);
}

std::string_view givenPin(const Attempt& attempt) {
  return pinGiven(attempt) ? std::string_view(attempt.pin) : std::string_view();
}

SqlStatement pinAheadRead(const std::string& token) {
  return SqlStatement{selectColumns(pinAheadColumns()) + " WHERE id = $1", {sqlText(token)}};
}

// The same of a user's row, in the same columns: a user is neither disabled
// nor pending, whichever of its tokens are.
SqlStatement userPinAheadRead(const std::string& user) {
  return SqlStatement{
      "SELECT pin_hash, 0, failures, last_failure, 0, NULL FROM users WHERE name = $1",
                      {sqlText(user)}};
}

int64_t integerIn(const SqlRow& row, RowColumn column) {
  return integerOf(columnIn(row, pinAheadColumns(), column)).value_or(0);
}

// decidePin fills |check| from |rows|, pinAheadRead's answer, read ahead of
// the transaction: the hash only where the attempt will reach its PIN check.
void decidePin(const Attempt& attempt, const std::vector<SqlRow>& rows,
               const ThrottlePolicy& policy, int64_t now, PinCheck& check) {
  check = PinCheck{};
  check.decided = true;
  if (rows.empty()) return;  // no such token: refused before work
  const SqlRow& row = rows[0];
  const ThrottleState throttle{integerIn(row, RowColumn::kFailures),
                               integerIn(row, RowColumn::kLastFailure), {}};
  // Refused before the PIN would be judged: neither hashed nor searched.
  if (integerIn(row, RowColumn::kDisabled) != 0 || integerIn(row, RowColumn::kEnrolExpires) != 0 ||
      attempt.state != nullptr || secondsRefused(policy, throttle, now) > 0)
    return;
  check.hashSeen = columnIn(row, pinAheadColumns(), RowColumn::kPinHash).value_or("");
  if (!pinMatters(attempt, check.hashSeen)) return;
  check.result = checkPin(check.hashSeen, givenPin(attempt));
  check.computed = true;
}

}  // namespace

const std::vector<RowColumn>& pinAheadColumns() {
  static const std::vector<RowColumn> columns{RowColumn::kPinHash,     RowColumn::kDisabled,
                                              RowColumn::kFailures,    RowColumn::kLastFailure,
                                              RowColumn::kEnrolExpires, RowColumn::kOwner};
  return columns;
}

bool checkPinsAhead(Store& store, const std::vector<BatchAttempt>& attempts,
                    const std::vector<Resolved>& resolved, int64_t now,
                    const ThrottlePolicy& policy, std::vector<PinCheck>& checks,
                    std::vector<const PinCheck*>& use, std::string& error) {
  checks.assign(attempts.size(), PinCheck{});
  use.assign(attempts.size(), nullptr);
  std::vector<SqlStatement> reads;
  std::vector<std::size_t> reading;
  for (std::size_t i = 0; i < attempts.size(); ++i) {
    const PinCheck* given = attempts[i].attempt.pinChecked;
    if (given != nullptr && given->decided) {
      use[i] = given;
      continue;
    }
    use[i] = &checks[i];
    // Nothing to hash whatever the row holds: nothing to read either.
    if (attempts[i].attempt.confirmation) continue;
    if (resolved[i].pinRowRead) {
      decidePin(attempts[i].attempt, resolved[i].pinRow, policy, now, checks[i]);
      continue;
    }
    reads.push_back(resolved[i].userPath ? userPinAheadRead(resolved[i].user)
                                         : pinAheadRead(attempts[i].token));
    reading.push_back(i);
  }
  if (reads.empty()) return true;
  std::vector<std::vector<SqlRow>> found;
  if (!runMany(store, reads, &found, error)) return false;
  for (std::size_t k = 0; k < reading.size(); ++k)
    decidePin(attempts[reading[k]].attempt, found[k], policy, now, checks[reading[k]]);
  return true;
}

bool checkPinAhead(Store& store, const std::string& token, const Attempt& attempt,
                   const ThrottlePolicy& policy, int64_t now, PinCheck& check,
                   std::string& error, bool forUser) {
  check = PinCheck{};
  if (attempt.confirmation) {
    check.decided = true;
    return true;
  }
  // A user's row where the name has one; else the token's, and its owner's
  // row when it has an owner. One read for a token of no user, as before.
  std::vector<SqlRow> rows;
  if (forUser) {
    const SqlStatement read = userPinAheadRead(token);
    if (!run(store, read.sql, read.params, &rows, error)) return false;
    if (!rows.empty()) {
      decidePin(attempt, rows, policy, now, check);
      return true;
    }
  }
  const SqlStatement read = pinAheadRead(token);
  if (!run(store, read.sql, read.params, &rows, error)) return false;
  if (!rows.empty() && !attempt.state) {
    const std::string owner = columnIn(rows[0], pinAheadColumns(), RowColumn::kOwner).value_or("");
    if (!owner.empty()) {
      const SqlStatement ofOwner = userPinAheadRead(owner);
      rows.clear();
      if (!run(store, ofOwner.sql, ofOwner.params, &rows, error)) return false;
    }
  }
  decidePin(attempt, rows, policy, now, check);
  return true;
}

void judgePin(const Attempt& attempt, const TokenPin& pin, const PinCheck* ahead,
              PinVerdict& verdict) {
  if (!pinMatters(attempt, pin.hash)) return;
  verdict.checked = true;
  const PinCheckResult check = ahead != nullptr && ahead->computed && ahead->hashSeen == pin.hash
                                   ? ahead->result
                                   : checkPin(pin.hash, givenPin(attempt));
  verdict.typed = check.typed;
  if (pin.set())
    verdict.reason = check.matched ? AttemptReason::kNone : AttemptReason::kWrongPin;
  else
    verdict.reason = attempt.pinRequired ? AttemptReason::kNoPinSet : AttemptReason::kPinNotSet;
}

}  // namespace quorvin::store
