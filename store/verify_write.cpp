// Write and log: what a verification stores for an attempt, kept in the
// batch's work to go with its commit.
#include "src/primitives/secure.h"
#include "store/origin.h"
#include "store/pin.h"
#include "store/verify_steps.h"

namespace quorvin::store {
namespace {

constexpr char kInsertEvent[] =
    "INSERT INTO events (time, token, export, result, reason, drift_before, drift_after,"
    " front_end, peer, nas, calling_station, pam_service, pam_rhost, pam_tty, user_name)"
    " VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15)";

SqlValue optionalInteger(const std::optional<int32_t>& value) {
  return value ? sqlInteger(*value) : sqlNull();
}

// An origin field as the events table holds it: escaped and bounded, or
// NULL when nothing was told.
SqlValue originValue(const std::string& value) {
  return value.empty() ? sqlNull() : sqlText(originText(value));
}

}  // namespace

PinVerdict::~PinVerdict() { secureWipe(typed.data(), typed.size()); }

bool appendEvent(BatchWork& work, int64_t time, const std::string& token, const Attempt& attempt,
                 const AttemptReport& report, std::string&) {
  const char* reason = reasonName(report.reason);
  const Origin none;
  const Origin& origin = attempt.origin != nullptr ? *attempt.origin : none;
  const bool refusal = report.result == AttemptResult::kRefused ||
                       report.result == AttemptResult::kUnknownToken;
  if (refusal && work.folding != nullptr) {
    std::string kind = eventExportName(attempt);
    for (const char* part : {resultName(report.result), reason, origin.frontEnd.c_str()}) {
      kind.push_back('\0');
      kind.append(part);
    }
    if (!refusalToWrite(*work.folding, token, report.result == AttemptResult::kUnknownToken, kind,
                        time))
      return true;
  }
  // A searched repeat is not folded: the day's search may still make its
  // event the dialogue's offer.
  if (report.repeat && !report.daySearched && work.folding != nullptr &&
      !repeatToWrite(*work.folding, token, eventExportName(attempt), resultName(report.result),
                     reason, origin, report.user, time))
    return true;
  work.writes.push_back(SqlStatement{
      kInsertEvent,
      {sqlInteger(time), sqlText(token), sqlText(eventExportName(attempt)),
       sqlText(resultName(report.result)), *reason == '\0' ? sqlNull() : sqlText(reason),
       optionalInteger(report.driftBefore), optionalInteger(report.driftAfter),
       originValue(origin.frontEnd), originValue(origin.peer), originValue(origin.nas),
       originValue(origin.station), originValue(origin.service), originValue(origin.rhost),
       originValue(origin.tty), report.user.empty() ? sqlNull() : sqlText(report.user)}});
  return true;
}

bool writeRow(BatchWork& work, const RecordKey& key, const TokenRow& row, std::string&) {
  SqlStatement write = rowWrite(key, row);
  // Held as written, bound as written: a later attempt of the batch on this
  // row checks the binding it will find in the store, the one the statement
  // writes (made once: it is an HMAC over the whole row).
  RowRead& read = work.rows[row.token];
  read.status = StoreStatus::kOk;
  read.row = row;
  read.row.binding = write.params[columnIndex(RowColumn::kBinding)].text;
  work.writes.push_back(std::move(write));
  return true;
}

bool writeUser(BatchWork& work, const RecordKey& key, const UserRow& user, std::string&) {
  work.writes.push_back(userWrite(key, user));
  UserRead& read = work.users[user.name];
  read.status = StoreStatus::kOk;
  read.row = user;
  read.row.binding = userBindingOf(key, user);
  return true;
}

// An attempt whose PIN was checked but has no typed hash to tell it by is
// no one's repeat: counted every time.
void countFailure(const ThrottlePolicy& policy, const RecordKey& key, const BatchAttempt& item,
                  int64_t now, TokenRow& row, AttemptReport& report, const PinVerdict* pin) {
  const bool pinChecked = pin != nullptr && pin->checked;
  const std::string fingerprint =
      pinChecked && pin->typed.empty()
          ? std::string()
          : wrongPasscodeFingerprint(
                key, item.token, item.attempt.passcode, item.attempt.hashed,
                pinChecked ? std::string_view(pin->typed) : std::string_view());
  const int64_t failuresBefore = row.state.throttle.failures;
  row.state.throttle = stateAfterRejection(policy, row.state.throttle, fingerprint, now);
  // A failure that counts always adds one; only the exact repeat leaves it.
  report.repeat = row.state.throttle.failures == failuresBefore;
  if (const int64_t refused = secondsRefused(policy, row.state.throttle, now); refused > 0)
    report.refusedUntil = now + refused;
}

}  // namespace quorvin::store
