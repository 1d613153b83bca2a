// The PIN's part of a verification: its Argon2id check made ahead of the
// transaction, against the row as it stood then (no row lock, and with
// SQLite no store lock, is held for tens of milliseconds), and judged again
// under the lock should the PIN have changed meanwhile.
#include <algorithm>
#include <array>
#include <optional>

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

// The shapes a typed attempt is split by, one bit each.
using ShapeSet = unsigned;
constexpr ShapeSet bitOf(PasscodeShape shape) { return 1u << shapeIndex(shape); }

// The records of the tokens a login reaches, as they stand: the token's own,
// or on the user path every token the user owns and the one of its name
// that no one owns (the tokens verify_resolve.cpp finds).
// On the user path, a row of kCodesHeld stands for the user's backup codes,
// which make its scratch codes' split (backup_codes.h) one to judge; no
// record has that text.
constexpr char kCodesHeld[] = "codes";

SqlStatement shapesRead(const std::string& name, bool userPath) {
  if (!userPath) return SqlStatement{"SELECT record_text FROM tokens WHERE id = $1", {sqlText(name)}};
  return SqlStatement{
      "SELECT record_text FROM tokens WHERE COALESCE(owner, '') = $1"
      " OR (id = $1 AND COALESCE(owner, '') = '')"
      " UNION ALL SELECT '" + std::string(kCodesHeld) + "' FROM users WHERE name = $1"
      " AND COALESCE(backup_codes, '') <> ''",
      {sqlText(name)}};
}

// shapesOf gives the shapes of the records in |rows| (shapesRead's answer)
// that open under |key|, and on the user path its backup codes' (and its
// scratch codes', when it holds codes).
ShapeSet shapesOf(const RecordKey& key, const std::vector<SqlRow>& rows, bool userPath) {
  ShapeSet shapes = userPath ? bitOf(PasscodeShape::kBackupCode) : 0;
  for (const SqlRow& found : rows) {
    TokenRow row;
    row.recordText = found.empty() ? std::string() : found[0].value_or("");
    if (userPath && row.recordText == kCodesHeld) {
      shapes |= bitOf(PasscodeShape::kEightDigits);
      continue;
    }
    PasscodeShape shape{};
    if (shapeOfDigits(tokenKindOf(row).digits(key, row.recordText), shape)) shapes |= bitOf(shape);
  }
  return shapes;
}

// The splits of a typed attempt whose PIN is to be judged: for each shape of
// |shapes| that splits |attempt|'s text, its split; a shape the text does
// not split into cannot match, so its verdict (no PIN, the whole text)
// decides only when no shape splits it: only then is it among them. Which
// splits exist depends on the text alone, so what judging them costs does
// not depend on the PIN.
struct JudgedSplits {
  std::array<TypedSplit, kPasscodeShapes> splits;
  std::array<std::optional<Attempt>, kPasscodeShapes> parts;
};

void splitsToJudge(const Attempt& attempt, ShapeSet shapes, JudgedSplits& out) {
  const std::string_view text =
      attempt.passcode != nullptr ? std::string_view(attempt.passcode) : std::string_view();
  bool anySplit = false;
  for (const PasscodeShape shape : kShapeOrder)
    anySplit = anySplit || ((shapes & bitOf(shape)) != 0 && typedSplitsInto(text, shape));
  for (const PasscodeShape shape : kShapeOrder) {
    if ((shapes & bitOf(shape)) == 0 || (anySplit && !typedSplitsInto(text, shape))) continue;
    const std::size_t at = shapeIndex(shape);
    out.parts[at] = splitAttempt(attempt, shape, out.splits[at]);
  }
}

// decideTypedPins computes the check of each PIN of splitsToJudge that
// matters; a PIN two shapes give alike is hashed once.
void decideTypedPins(const Attempt& attempt, ShapeSet shapes, PinCheck& check) {
  JudgedSplits judged;
  splitsToJudge(attempt, shapes, judged);
  for (std::size_t at = 0; at < kPasscodeShapes; ++at) {
    const std::optional<Attempt>& part = judged.parts[at];
    if (!part || !pinMatters(*part, check.hashSeen)) continue;
    bool reused = false;
    for (std::size_t other = 0; other < kPasscodeShapes && !reused; ++other)
      if (check.shapeComputed[other] && judged.splits[other].pin == judged.splits[at].pin) {
        check.shapeResults[at] = check.shapeResults[other];
        reused = true;
      }
    if (!reused) check.shapeResults[at] = checkPin(check.hashSeen, givenPin(*part));
    check.shapeComputed[at] = true;
    check.computed = true;
  }
}

// typedPinsMatter tells whether decideTypedPins would compute a hash.
bool typedPinsMatter(const Attempt& attempt, ShapeSet shapes, const std::string& hashSeen) {
  JudgedSplits judged;
  splitsToJudge(attempt, shapes, judged);
  return std::any_of(judged.parts.begin(), judged.parts.end(),
                     [&](const std::optional<Attempt>& part) {
                       return part && pinMatters(*part, hashSeen);
                     });
}

// decidePin fills |check| from |rows|, pinAheadRead's answer, read ahead of
// the transaction: the hash only where the attempt will reach its PIN check;
// for a typed attempt, one for each of |shapes| (decideTypedPins).
// Without |hash|, a check that would compute a hash is left undecided,
// saying so.
void decidePin(const Attempt& attempt, const std::vector<SqlRow>& rows,
               const ThrottlePolicy& policy, int64_t now, PinCheck& check, ShapeSet shapes = 0,
               bool hash = true) {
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
  if (!hash) {
    if (attempt.typed ? typedPinsMatter(attempt, shapes, check.hashSeen)
                      : pinMatters(attempt, check.hashSeen)) {
      check = PinCheck{};
      check.wantsHash = true;
    }
    return;
  }
  if (attempt.typed) {
    decideTypedPins(attempt, shapes, check);
    return;
  }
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

bool checkPinsAhead(Store& store, const RecordKey& key, const std::vector<BatchAttempt>& attempts,
                    const std::vector<Resolved>& resolved, int64_t now,
                    const ThrottlePolicy& policy, std::vector<PinCheck>& checks,
                    std::vector<const PinCheck*>& use, std::string& error) {
  checks.assign(attempts.size(), PinCheck{});
  use.assign(attempts.size(), nullptr);
  std::vector<SqlStatement> reads;
  std::vector<std::size_t> reading;
  std::vector<bool> readsShapes(attempts.size(), false);
  for (std::size_t i = 0; i < attempts.size(); ++i) {
    const PinCheck* given = attempts[i].attempt.pinChecked;
    if (given != nullptr && given->decided) {
      use[i] = given;
      continue;
    }
    use[i] = &checks[i];
    // Nothing to hash whatever the row holds: nothing to read either.
    if (attempts[i].attempt.confirmation) continue;
    // A token's own row came with its names (verify_resolve.cpp): only a
    // typed attempt's shapes are left to read.
    const bool rowRead = resolved[i].pinRowRead;
    if (rowRead && !attempts[i].attempt.typed) {
      decidePin(attempts[i].attempt, resolved[i].pinRow, policy, now, checks[i]);
      continue;
    }
    if (!rowRead)
      reads.push_back(resolved[i].userPath ? userPinAheadRead(resolved[i].user)
                                           : pinAheadRead(attempts[i].token));
    reading.push_back(i);
    if (attempts[i].attempt.typed) {
      readsShapes[i] = true;
      reads.push_back(resolved[i].userPath ? shapesRead(resolved[i].user, true)
                                           : shapesRead(attempts[i].token, false));
    }
  }
  if (reads.empty()) return true;
  std::vector<std::vector<SqlRow>> found;
  if (!runMany(store, reads, &found, error)) return false;
  std::size_t next = 0;
  for (const std::size_t i : reading) {
    const std::vector<SqlRow>& rows = resolved[i].pinRowRead ? resolved[i].pinRow : found[next++];
    ShapeSet shapes = 0;
    if (readsShapes[i]) shapes = shapesOf(key, found[next++], resolved[i].userPath);
    decidePin(attempts[i].attempt, rows, policy, now, checks[i], shapes);
  }
  return true;
}

bool checkPinAhead(Store& store, const RecordKey& key, const std::string& token,
                   const Attempt& attempt, const ThrottlePolicy& policy, int64_t now,
                   PinCheck& check, std::string& error, bool forUser, bool hash) {
  check = PinCheck{};
  if (attempt.confirmation) {
    check.decided = true;
    return true;
  }
  // The shapes of the tokens the login reaches, for a typed attempt: those
  // of |name|'s tokens, on the user path or its own.
  const auto shapesFor = [&](const std::string& name, bool userPath, ShapeSet& shapes) {
    if (!attempt.typed) return true;
    const SqlStatement read = shapesRead(name, userPath);
    std::vector<SqlRow> records;
    if (!run(store, read.sql, read.params, &records, error)) return false;
    shapes = shapesOf(key, records, userPath);
    return true;
  };
  ShapeSet shapes = 0;
  // A user's row where the name has one; else the token's, and its owner's
  // row when it has an owner. One read for a token of no user, as before.
  std::vector<SqlRow> rows;
  if (forUser) {
    const SqlStatement read = userPinAheadRead(token);
    if (!run(store, read.sql, read.params, &rows, error)) return false;
    if (!rows.empty()) {
      if (!shapesFor(token, true, shapes)) return false;
      decidePin(attempt, rows, policy, now, check, shapes, hash);
      return true;
    }
  }
  const SqlStatement read = pinAheadRead(token);
  if (!run(store, read.sql, read.params, &rows, error)) return false;
  std::string owner;
  if (!rows.empty() && !attempt.state) {
    owner = columnIn(rows[0], pinAheadColumns(), RowColumn::kOwner).value_or("");
    if (!owner.empty()) {
      const SqlStatement ofOwner = userPinAheadRead(owner);
      rows.clear();
      if (!run(store, ofOwner.sql, ofOwner.params, &rows, error)) return false;
    }
  }
  if (!shapesFor(owner.empty() ? token : owner, !owner.empty(), shapes)) return false;
  decidePin(attempt, rows, policy, now, check, shapes, hash);
  return true;
}

Attempt splitAttempt(const Attempt& typed, PasscodeShape shape, TypedSplit& split) {
  Attempt part = typed;
  typedPinSplit(typed.passcode != nullptr ? std::string_view(typed.passcode) : std::string_view(),
                shape, split);
  part.passcode = split.passcode.c_str();
  part.pin = split.pin.c_str();
  part.typed = false;
  return part;
}

PasscodeShape shapeOfRow(const KeyRing& keys, const TokenRow& row) {
  const TokenKind& kind = tokenKindOf(row);
  PasscodeShape shape = PasscodeShape::kEightDigits;
  if (!shapeOfDigits(kind.digits(*keys.current, row.recordText), shape) &&
      keys.previous != nullptr)
    (void)shapeOfDigits(kind.digits(*keys.previous, row.recordText), shape);
  return shape;
}

PinCheck aheadForShape(const PinCheck* ahead, PasscodeShape shape) {
  PinCheck check;
  if (ahead == nullptr) return check;
  const std::size_t at = shapeIndex(shape);
  check.decided = ahead->decided;
  check.computed = ahead->shapeComputed[at];
  check.hashSeen = ahead->hashSeen;
  if (check.computed) check.result = ahead->shapeResults[at];
  return check;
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
