#include "store/verification.h"

#include <algorithm>
#include <numeric>

#include "src/record/record_envelope.h"
#include "store/row_binding.h"
#include "store/transaction.h"

namespace quorvin::store {
namespace {

constexpr char kInsertEvent[] =
    "INSERT INTO events (time, token, export, result, reason, drift_before, drift_after,"
    " front_end, peer, nas, calling_station, pam_service, pam_rhost, pam_tty)"
    " VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14)";

SqlValue optionalInteger(const std::optional<int32_t>& value) {
  return value ? sqlInteger(*value) : sqlNull();
}

// An origin field as the events table holds it: escaped and bounded, or
// NULL when nothing was told.
SqlValue originValue(const std::string& value) {
  return value.empty() ? sqlNull() : sqlText(originText(value));
}

bool appendEvent(Store& store, int64_t time, const std::string& token, const Attempt& attempt,
                 const AttemptReport& report, std::string& error) {
  const char* reason = reasonName(report.reason);
  const Origin none;
  const Origin& origin = attempt.origin != nullptr ? *attempt.origin : none;
  return run(store, kInsertEvent,
             {sqlInteger(time), sqlText(token), sqlText(eventExportName(attempt)),
              sqlText(resultName(report.result)), *reason == '\0' ? sqlNull() : sqlText(reason),
              optionalInteger(report.driftBefore), optionalInteger(report.driftAfter),
              originValue(origin.frontEnd), originValue(origin.peer), originValue(origin.nas),
              originValue(origin.station), originValue(origin.service),
              originValue(origin.rhost), originValue(origin.tty)},
             nullptr, error);
}

// whyUnbound tells a record text that another row holds (moved or copied from
// another token) from any other damage.
bool whyUnbound(Store& store, const TokenRow& row, AttemptReason& reason, std::string& error) {
  std::vector<SqlRow> rows;
  if (!run(store, "SELECT id FROM tokens WHERE record_text = $1 AND id <> $2 LIMIT 1",
           {sqlText(row.recordText), sqlText(row.token)}, &rows, error))
    return false;
  reason = rows.empty() ? AttemptReason::kDamaged : AttemptReason::kOtherToken;
  return true;
}

AttemptReason reasonOf(RejectReason reason) {
  switch (reason) {
    case RejectReason::kNone: break;
    case RejectReason::kNoMatch: return AttemptReason::kNoMatch;
    case RejectReason::kReplay: return AttemptReason::kReplay;
    case RejectReason::kMalformed: return AttemptReason::kMalformed;
  }
  return AttemptReason::kNone;
}

// countFailure counts |item|'s passcode as a failure in |row|'s throttle
// state, and reports until when the token is refused from now on.
void countFailure(const ThrottlePolicy& policy, const RecordKey& key, const BatchAttempt& item,
                  int64_t now, TokenRow& row, AttemptReport& report) {
  row.state.throttle = stateAfterRejection(
      policy, row.state.throttle,
      wrongPasscodeFingerprint(key, item.token, item.attempt.passcode, item.attempt.hashed), now);
  if (const int64_t refused = secondsRefused(policy, row.state.throttle, now); refused > 0)
    report.refusedUntil = now + refused;
}

// A row read before the transaction, in the deliberately broken build only.
struct EarlyRead {
  StoreStatus status;
  TokenRow row;
};

// verifyOne runs the steps of verification.h for one attempt inside the
// batch's transaction.
bool verifyOne(Store& store, const BatchAttempt& item, const KeyRing& keys, const Clock& clock,
               const ThrottlePolicy& policy, const EarlyRead* early, AttemptReport& report,
               std::string& error) {
  const RecordKey& key = *keys.current;
  report = AttemptReport{AttemptResult::kDamaged, AttemptReason::kDamaged, std::nullopt,
                         std::nullopt, 0};
  const Attempt& attempt = item.attempt;
  const int64_t now = readClock(clock);
  TokenRow row;
  const StoreStatus read = early != nullptr ? (row = early->row, early->status)
                                            : readLockedRow(store, item.token, row, error);
  switch (read) {
    case StoreStatus::kOk: break;
    case StoreStatus::kNotFound:
      report.result = AttemptResult::kUnknownToken;
      report.reason = AttemptReason::kUnknownToken;
      return appendEvent(store, now, item.token, attempt, report, error);
    default: return false;
  }

  // A row of the previous key is taken over: resealed here, bound under the
  // current key when it is written back.
  const bool bound = isBound(key, row) ||
                     (keys.previous != nullptr && isBound(*keys.previous, row) &&
                      resealRow(*keys.previous, key, now, row));
  if (!bound) {
    // Nothing of the row is used: not its state, not its record.
    if (!whyUnbound(store, row, report.reason, error)) return false;
    return appendEvent(store, now, item.token, attempt, report, error);
  }
  report.floor = row.state.replayFloor;
  if (row.state.replayFloor < item.knownFloor) {
    report.reason = AttemptReason::kRolledBack;
    return appendEvent(store, now, item.token, attempt, report, error);
  }
  const Enrolment& enrolment = row.state.enrolment;
  if (enrolment.pending() && now >= enrolment.expires) {
    // Never confirmed in time: the seed it was handed out with is dropped
    // with the row, whatever the attempt was.
    std::vector<SqlRow> deleted;
    if (!run(store, "DELETE FROM tokens WHERE id = $1 RETURNING id", {sqlText(item.token)},
             &deleted, error))
      return false;
    // A login is answered as any rejection; only a confirmation hears why.
    report.result = attempt.confirmation ? AttemptResult::kExpired : AttemptResult::kRejected;
    report.reason = AttemptReason::kExpired;
    return appendEvent(store, now, item.token, attempt, report, error);
  }
  if (attempt.confirmation && !enrolment.pending()) {
    report.result = AttemptResult::kRefused;
    report.reason = AttemptReason::kNotPending;
    return appendEvent(store, now, item.token, attempt, report, error);
  }
  if (row.state.disabled) {
    report.result = AttemptResult::kRefused;
    report.reason = AttemptReason::kDisabled;
    return appendEvent(store, now, item.token, attempt, report, error);
  }
  if (const int64_t refused = secondsRefused(policy, row.state.throttle, now); refused > 0) {
    // Not verified and not counted: only the event is written.
    report.result = AttemptResult::kRefused;
    report.reason = AttemptReason::kThrottled;
    report.secondsRefused = refused;
    report.refusedUntil = now + refused;
    return appendEvent(store, now, item.token, attempt, report, error);
  }

  if (enrolment.pending() && !attempt.confirmation) {
    // Answered and counted as a wrong passcode would be, so that a login
    // cannot tell a pending token from a wrong passcode.
    report.result = AttemptResult::kRejected;
    report.reason = AttemptReason::kPending;
    countFailure(policy, key, item, now, row, report);
    return writeRow(store, key, row, error) &&
           appendEvent(store, now, item.token, attempt, report, error);
  }

  char out[kRecordTextSize];
  const CallReport call =
      verifyCallReporting(attempt.kind, row.recordText.c_str(), attempt.passcode, out, sizeof out,
                          attempt.hashed ? 1 : 0, attempt.window, &key, clock);
  const ExportRules rules = rulesOf(attempt.kind);
  if (call.code != rules.acceptCode && call.code != rules.rejectCode) {
    // The old text stays, and the attempt is reported damaged, without drifts.
    return appendEvent(store, now, item.token, attempt, report, error);
  }
  // The floor guards against an older record text written back into the row:
  // its own replay rule would let passcodes accepted since pass again.
  const bool accepted =
      call.code == rules.acceptCode && call.verdict.positionAfter > row.state.replayFloor;
  report.result = accepted ? AttemptResult::kAccepted : AttemptResult::kRejected;
  report.reason = accepted                        ? AttemptReason::kNone
                  : call.code == rules.acceptCode ? AttemptReason::kBelowFloor
                                                  : reasonOf(call.verdict.reason);
  report.driftBefore = call.verdict.driftBefore;
  report.driftAfter = call.verdict.driftAfter;

  // The record the library returned is stored either way: a rejection by the
  // floor still counts in the record, as the library counted it.
  row.recordText.assign(out, kRecordTextLength);
  if (accepted) {
    row.state.replayFloor = call.verdict.positionAfter;
    report.floor = row.state.replayFloor;
    row.state.throttle = ThrottleState{0, 0, {}};
    if (attempt.confirmation) {
      report.result = AttemptResult::kConfirmed;
      row.state.enrolment = Enrolment{0, now};
    }
  } else {
    countFailure(policy, key, item, now, row, report);
  }
  return writeRow(store, key, row, error) &&
         appendEvent(store, now, item.token, attempt, report, error);
}

}  // namespace

StoreStatus verifyBatch(Store& store, const std::vector<BatchAttempt>& attempts,
                        const RecordKey& key, const Clock& clock, const ThrottlePolicy& policy,
                        std::vector<AttemptReport>& reports, std::string& error) {
  return verifyBatch(store, attempts, KeyRing{&key, nullptr}, clock, policy, reports, error);
}

StoreStatus verifyBatch(Store& store, const std::vector<BatchAttempt>& attempts,
                        const KeyRing& keys, const Clock& clock, const ThrottlePolicy& policy,
                        std::vector<AttemptReport>& reports, std::string& error) {
  reports.clear();
  // Rows are locked in token-id order, whatever order the attempts came in.
  std::vector<std::size_t> order(attempts.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return attempts[a].token < attempts[b].token; });
  for (std::size_t i = 1; i < order.size(); ++i) {
    if (attempts[order[i - 1]].token == attempts[order[i]].token) {
      error = "a batch names the token " + attempts[order[i]].token + " twice";
      return StoreStatus::kError;
    }
  }

  std::vector<AttemptReport> made(attempts.size());
  std::vector<EarlyRead> early;
#ifdef QUORVIN_STORE_UNSAFE_VERIFY
  // Deliberately broken: the rows are read before the transaction, so two
  // processes can verify the same record text. Exists only to show that the
  // concurrent-replay test catches this fault; never built for deployment.
  for (const BatchAttempt& item : attempts) {
    early.push_back(EarlyRead{StoreStatus::kOk, {}});
    early.back().status = readToken(store, item.token, early.back().row, error);
    if (early.back().status == StoreStatus::kError) return StoreStatus::kError;
  }
#endif
  Transaction transaction(store);
  if (!transaction.begin(error)) return StoreStatus::kError;
  for (const std::size_t i : order)
    if (!verifyOne(store, attempts[i], keys, clock, policy, early.empty() ? nullptr : &early[i],
                   made[i], error))
      return StoreStatus::kError;
  // An acceptance whose new record was not stored could pass again: it
  // counts only once the commit has succeeded.
  if (!transaction.commit(error)) return StoreStatus::kError;
  reports = std::move(made);
  return StoreStatus::kOk;
}

StoreStatus verifyAttempt(Store& store, const std::string& token, const Attempt& attempt,
                          const KeyRing& keys, const Clock& clock, const ThrottlePolicy& policy,
                          AttemptReport& report, std::string& error) {
  std::vector<AttemptReport> reports;
  const StoreStatus status =
      verifyBatch(store, {BatchAttempt{token, attempt}}, keys, clock, policy, reports, error);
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
  }
  return "";
}

const char* exportNameOf(ExportKind kind) { return kind == ExportKind::kLogin ? "athn" : "sync"; }

const char* eventExportName(const Attempt& attempt) {
  return attempt.confirmation ? "enrol" : exportNameOf(attempt.kind);
}

const char* attemptPasscode(std::string& passcode) {
  if (passcode.find('\0') != std::string::npos) return "";
  const auto digits = [&](std::size_t from) {
    for (std::size_t i = from; i < from + 4; ++i)
      if (passcode[i] < '0' || passcode[i] > '9') return false;
    return true;
  };
  if (passcode.size() == 9 && (passcode[4] == ' ' || passcode[4] == '-') && digits(0) &&
      digits(5))
    passcode.erase(4, 1);
  return passcode.c_str();
}

}  // namespace quorvin::store
