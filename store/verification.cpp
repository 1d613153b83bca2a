// The store's verification, as its coordinator: each step is a worker of
// its own (verify_steps.h), and the token's record is judged by its kind
// (token_kind.h).
#include "store/verification.h"

#include "src/primitives/secure.h"
#include "store/backup_codes.h"
#include "store/verify_steps.h"

namespace quorvin::store {
namespace {

// verifyOne runs the steps of verification.h for one attempt inside the
// batch's transaction: check the row, then either the dialogue's second
// half, or the PIN and the token's verifier with the policy applied to
// their verdicts.
bool verifyOne(BatchWork& work, const BatchAttempt& item, const KeyRing& keys, const Clock& clock,
               const ThrottlePolicy& policy, const PinCheck* pinAhead, AttemptReport& report,
               std::string& error) {
  const RowRead& read = work.rows[item.token];
  const RecordKey& key = *keys.current;
  if (item.attempt.typed) {
    // Split where the token's shape says, as its row is held; a row that is
    // not there or does not open splits as a Quorvin token's, whose
    // rejection is what its refusal costs. The split lives as long as the
    // batch, which an offer's search needs.
    const PasscodeShape shape =
        read.status == StoreStatus::kOk ? shapeOfRow(keys, read.row) : PasscodeShape::kEightDigits;
    BatchAttempt split = item;
    split.attempt = splitAttempt(item.attempt, shape, work.splits.emplace_back());
    const PinCheck ahead = aheadForShape(pinAhead, shape);
    return verifyOne(work, split, keys, clock, policy, &ahead, report, error);
  }
  report = AttemptReport{AttemptResult::kDamaged, AttemptReason::kDamaged, std::nullopt,
                         std::nullopt, 0};
  const Attempt& attempt = item.attempt;
  const int64_t now = readClock(clock);
  TokenRow row = read.row;
  if (const RowCheck check =
          checkRow(work, item, keys, clock, policy, now, read.status, row, report, error);
      check != RowCheck::kGoOn)
    return check == RowCheck::kDecided;
  const TokenKind& kind = tokenKindOf(row);
  // The holder proved the PIN with the passcode that earned the state; the
  // next passcode comes alone.
  if (attempt.state != nullptr)
    return verifyNextPasscode(work, item, kind, key, clock, policy, now, row, report, error);
  // Both halves are checked whatever the other gave: the PIN's hash is paid
  // for by every attempt that has one to check.
  PinVerdict pin;
  judgePin(attempt, row.state.pin, pinAhead, pin);
  NewRecord out;
  const KindVerdict verdict = kind.verify(KindCall{key, clock, attempt.kind, row.recordText,
                                                   attempt.passcode, attempt.hashed,
                                                   attempt.window, attempt.hotpLookAhead},
                                          out);
  return applyPolicy(work, item, kind, key, clock, policy, now, row, pin, verdict, out, report,
                     error);
}

}  // namespace

StoreStatus verifyBatch(Store& store, const std::vector<BatchAttempt>& attempts,
                        const RecordKey& key, const Clock& clock, const ThrottlePolicy& policy,
                        std::vector<AttemptReport>& reports, std::string& error) {
  return verifyBatch(store, attempts, KeyRing{&key, nullptr}, clock, policy, reports, error);
}

StoreStatus verifyBatch(Store& store, const std::vector<BatchAttempt>& attempts,
                        const KeyRing& keys, const Clock& clock, const ThrottlePolicy& policy,
                        std::vector<AttemptReport>& reports, std::string& error,
                        DaySearches* searches, EventFolding* folding) {
  reports.clear();
  std::vector<std::size_t> order;
  std::vector<Resolved> resolved;
  if (!resolveAttempts(store, attempts, order, resolved, error)) return StoreStatus::kError;
  std::vector<PinCheck> pins;
  std::vector<const PinCheck*> pinsAhead;
  if (!checkPinsAhead(store, *keys.current, attempts, resolved, readClock(clock), policy, pins, pinsAhead, error))
    return StoreStatus::kError;
  Transaction transaction(store);
  BatchWork work{store, {}, {}, searches, folding};
  if (!lockRows(store, transaction, attempts, resolved, work, error)) return StoreStatus::kError;
  std::vector<AttemptReport> made(attempts.size());
  for (const std::size_t i : order) {
    const bool done =
        heldForUser(work, keys, attempts[i], resolved[i])
            ? verifyForUser(work, attempts[i], resolved[i], keys, clock, policy, pinsAhead[i],
                            made[i], error)
            : verifyOne(work, attempts[i], keys, clock, policy, pinsAhead[i], made[i], error);
    if (!done) return StoreStatus::kError;
  }
  offerNextPasscodes(work, clock);
  // The writes and events go with the COMMIT. An acceptance whose new record
  // was not stored could pass again: it counts only once the commit has
  // succeeded.
  if (!transaction.commitAfter(std::move(work.writes), error)) return StoreStatus::kError;
  reports = std::move(made);
  return StoreStatus::kOk;
}

StoreStatus verifyAttempt(Store& store, const std::string& token, const Attempt& attempt,
                          const KeyRing& keys, const Clock& clock, const ThrottlePolicy& policy,
                          AttemptReport& report, std::string& error, bool forUser) {
  std::vector<AttemptReport> reports;
  const StoreStatus status = verifyBatch(store, {BatchAttempt{token, attempt, 0, 0, forUser}},
                                         keys, clock, policy, reports, error);
  if (status != StoreStatus::kOk) {
    report = AttemptReport{AttemptResult::kDamaged, AttemptReason::kNone, std::nullopt,
                           std::nullopt, 0};
    return status;
  }
  report = reports[0];
  return report.result == AttemptResult::kUnknownToken ? StoreStatus::kNotFound : StoreStatus::kOk;
}

const char* resultName(AttemptResult result) {
  switch (result) {
    case AttemptResult::kAccepted: return "accepted";
    case AttemptResult::kRejected: return "rejected";
    case AttemptResult::kDamaged: return "damaged";
    case AttemptResult::kRefused: return "refused";
    case AttemptResult::kUnknownToken: return "unknown";
    case AttemptResult::kConfirmed: return "confirmed";
    case AttemptResult::kExpired: return "expired";
    case AttemptResult::kNextPasscode: return "next_passcode";
  }
  return "unknown";
}

const char* reasonName(AttemptReason reason) {
  switch (reason) {
    case AttemptReason::kNone: return "";
    case AttemptReason::kNoMatch: return "no match";
    case AttemptReason::kReplay: return "replay";
    case AttemptReason::kMalformed: return "malformed";
    case AttemptReason::kBelowFloor: return "replay below the store's floor";
    case AttemptReason::kThrottled: return "throttled";
    case AttemptReason::kDisabled: return "disabled";
    case AttemptReason::kDamaged: return "damaged";
    case AttemptReason::kOtherToken: return "bound to another token";
    case AttemptReason::kRolledBack: return "rolled back";
    case AttemptReason::kUnknownToken: return "unknown token";
    case AttemptReason::kPending: return "pending";
    case AttemptReason::kExpired: return "enrolment expired";
    case AttemptReason::kNotPending: return "not pending";
    case AttemptReason::kWrongPin: return "wrong PIN";
    case AttemptReason::kWrongPinAndPasscode: return "wrong PIN and passcode";
    case AttemptReason::kNoPinSet: return "no PIN set";
    case AttemptReason::kPinNotSet: return "PIN given, none set";
    case AttemptReason::kBeyondLoginWindow: return "beyond the login window";
    case AttemptReason::kBeyondLoginWindowWrongPin: return "beyond the login window, PIN not right";
    case AttemptReason::kStateExpired: return "next passcode state expired";
    case AttemptReason::kStateInvalid: return "next passcode state not valid";
    case AttemptReason::kNotNextPasscode: return "not the next passcode";
    case AttemptReason::kBackupCode: return "backup code";
    case AttemptReason::kNoUsableToken: return "no usable token";
  }
  return "";
}

const char* exportNameOf(ExportKind kind) { return kind == ExportKind::kLogin ? "athn" : "sync"; }

const char* eventExportName(const Attempt& attempt) {
  return attempt.confirmation ? "enrol" : exportNameOf(attempt.kind);
}

const char* attemptPasscode(std::string& passcode) {
  if (passcode.find('\0') != std::string::npos) return "";
  // Two halves of an 8-digit or a 6-digit code with one separator between
  // them are the code: the form typedPinSplit reads at the end of a text.
  for (const PasscodeShape shape : {PasscodeShape::kEightDigits, PasscodeShape::kSixDigits}) {
    TypedSplit split;
    typedPinSplit(passcode, shape, split);
    if (split.split && split.pin.empty() && split.passcode.size() != passcode.size()) {
      passcode.erase(passcode.size() / 2, 1);
      break;
    }
  }
  return passcode.c_str();
}

}  // namespace quorvin::store
