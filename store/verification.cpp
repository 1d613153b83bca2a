#include "store/verification.h"

#include <algorithm>
#include <cstdlib>
#include <numeric>

#include "src/primitives/secure.h"
#include "src/record/record_envelope.h"
#include "store/clock_fix.h"
#include "store/known_row.h"
#include "store/next_passcode.h"
#include "store/pin.h"
#include "store/resync_search.h"
#include "store/row_binding.h"
#include "store/stand_in_cost.h"
#include "store/transaction.h"

namespace quorvin::store {
namespace {

constexpr char kInsertEvent[] =
    "INSERT INTO events (time, token, export, result, reason, drift_before, drift_after,"
    " front_end, peer, nas, calling_station, pam_service, pam_rhost, pam_tty)"
    " VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14)";
// Where an event's result and reason stand among its parameters.
constexpr std::size_t kEventResult = 3;
constexpr std::size_t kEventReason = 4;

SqlValue optionalInteger(const std::optional<int32_t>& value) {
  return value ? sqlInteger(*value) : sqlNull();
}

// An origin field as the events table holds it: escaped and bounded, or
// NULL when nothing was told.
SqlValue originValue(const std::string& value) {
  return value.empty() ? sqlNull() : sqlText(originText(value));
}

// A wrong login that may be a drifted token's: its row and event are written
// as a rejection, and its search of the day runs with the batch's others once
// every row is decided (resync_search.h).
struct NextPasscodeOffer {
  ResyncSearch search;
  std::size_t event;  // index of its event in BatchWork::writes
  AttemptReport* report;
  TokenRow row;  // as this login wrote it, which a state binds
  int64_t expires;
  bool pinRight;  // sealed in the state, never told by the answer
};

// A batch's work inside its transaction: the writes and events it decided,
// kept to go to the store together with the commit.
struct BatchWork {
  Store& store;
  std::vector<SqlStatement> writes;
  std::vector<NextPasscodeOffer> offers;
  DaySearches* searches = nullptr;
  EventFolding* folding = nullptr;
};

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
  work.writes.push_back(SqlStatement{
      kInsertEvent,
      {sqlInteger(time), sqlText(token), sqlText(eventExportName(attempt)),
       sqlText(resultName(report.result)), *reason == '\0' ? sqlNull() : sqlText(reason),
       optionalInteger(report.driftBefore), optionalInteger(report.driftAfter),
       originValue(origin.frontEnd), originValue(origin.peer), originValue(origin.nas),
       originValue(origin.station), originValue(origin.service), originValue(origin.rhost),
       originValue(origin.tty)}});
  return true;
}

bool writeRow(BatchWork& work, const RecordKey& key, const TokenRow& row, std::string&) {
  work.writes.push_back(rowWrite(key, row));
  return true;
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

// What an attempt's PIN check gave: why it fails (kNone when it passes),
// whether a PIN was in play at all, and the typed PIN's hash (pin.h) that
// tells this attempt's PIN from another's.
struct PinVerdict {
  AttemptReason reason = AttemptReason::kNone;
  bool checked = false;
  std::string typed;
  PinVerdict() = default;
  PinVerdict(const PinVerdict&) = delete;
  PinVerdict& operator=(const PinVerdict&) = delete;
  ~PinVerdict() { secureWipe(typed.data(), typed.size()); }
};

// countFailure counts |item|'s attempt (its passcode and, with |pin|, its
// PIN) as a failure in |row|'s throttle state, and reports until when the
// token is refused from now on. An attempt whose PIN was checked but has no
// typed hash to tell it by is no one's repeat: counted every time.
void countFailure(const ThrottlePolicy& policy, const RecordKey& key, const BatchAttempt& item,
                  int64_t now, TokenRow& row, AttemptReport& report,
                  const PinVerdict* pin = nullptr) {
  const bool pinChecked = pin != nullptr && pin->checked;
  const std::string fingerprint =
      pinChecked && pin->typed.empty()
          ? std::string()
          : wrongPasscodeFingerprint(
                key, item.token, item.attempt.passcode, item.attempt.hashed,
                pinChecked ? std::string_view(pin->typed) : std::string_view());
  row.state.throttle = stateAfterRejection(policy, row.state.throttle, fingerprint, now);
  if (const int64_t refused = secondsRefused(policy, row.state.throttle, now); refused > 0)
    report.refusedUntil = now + refused;
}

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

// What a PIN check ahead reads of a row: only what tells whether the
// attempt will reach its PIN check.
SqlStatement pinAheadRead(const std::string& token) {
  return SqlStatement{
      "SELECT pin_hash, disabled, failures, last_failure, enrol_expires FROM tokens WHERE id = $1",
      {sqlText(token)}};
}

int64_t integerIn(const std::optional<std::string>& value) {
  return value ? std::strtoll(value->c_str(), nullptr, 10) : 0;
}

// decidePin fills |check| from |rows|, pinAheadRead's answer, read ahead of
// the transaction: the hash only where the attempt will reach its PIN check.
void decidePin(const Attempt& attempt, const std::vector<SqlRow>& rows,
               const ThrottlePolicy& policy, int64_t now, PinCheck& check) {
  check = PinCheck{};
  check.decided = true;
  if (rows.empty()) return;  // no such token: refused before work
  const SqlRow& row = rows[0];
  const ThrottleState throttle{integerIn(row[2]), integerIn(row[3]), {}};
  // Refused before the PIN would be judged: neither hashed nor searched.
  if (integerIn(row[1]) != 0 || integerIn(row[4]) != 0 || attempt.state != nullptr ||
      secondsRefused(policy, throttle, now) > 0)
    return;
  check.hashSeen = row[0].value_or("");
  if (!pinMatters(attempt, check.hashSeen)) return;
  check.result = checkPin(check.hashSeen, givenPin(attempt));
  check.computed = true;
}

// checkPinsAhead makes the PIN checks the caller did not make, in one round
// trip for the batch's reads.
bool checkPinsAhead(Store& store, const std::vector<BatchAttempt>& attempts, int64_t now,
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
    reads.push_back(pinAheadRead(attempts[i].token));
    reading.push_back(i);
  }
  if (reads.empty()) return true;
  std::vector<std::vector<SqlRow>> found;
  if (!runMany(store, reads, &found, error)) return false;
  for (std::size_t k = 0; k < reading.size(); ++k)
    decidePin(attempts[reading[k]].attempt, found[k], policy, now, checks[reading[k]]);
  return true;
}

// judgePin writes into |verdict| how |row|'s PIN check goes for |attempt|.
// |ahead| is the check made before the transaction; a PIN changed since is
// checked again here.
void judgePin(const Attempt& attempt, const TokenRow& row, const PinCheck* ahead,
              PinVerdict& verdict) {
  const TokenPin& pin = row.state.pin;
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

// A record text the library wrote, wiped when it goes: a rejected candidate
// row, never stored, holds no secret but needs no second life either.
struct RecordOut {
  char text[kRecordTextSize] = {};
  ~RecordOut() { secureWipe(text, sizeof text); }
};

// countRejection makes the record of |row| count one rejection at the clock,
// as every rejection the library judged does. The library counts only what it
// rejects, and an empty passcode matches nothing; false when the record does
// not open.
bool countRejection(const RecordKey& key, const Clock& clock, TokenRow& row) {
  RecordOut out;
  const CallReport call = verifyCallReporting(ExportKind::kLogin, row.recordText.c_str(), "",
                                              out.text, sizeof out.text, 0, -1, &key, clock);
  if (call.code != rulesOf(ExportKind::kLogin).rejectCode) return false;
  row.recordText.assign(out.text, kRecordTextLength);
  return true;
}

// verifyNextPasscode is step 4 for an attempt that carries the state of a
// next-passcode answer, on a bound, usable row.
bool verifyNextPasscode(BatchWork& work, const BatchAttempt& item, const RecordKey& key,
                        const Clock& clock, const ThrottlePolicy& policy, int64_t now,
                        TokenRow& row, AttemptReport& report, std::string& error) {
  const Attempt& attempt = item.attempt;
  report.result = AttemptResult::kRejected;
  NextPasscodeState state;
  bool stored = false;
  const StateCheck check = parseNextPasscodeState(attempt.state, state)
                               ? checkNextPasscodeState(key, item.token, state, row.binding)
                               : StateCheck::kInvalid;
  if (check == StateCheck::kInvalid) {
    report.reason = AttemptReason::kStateInvalid;
  } else if (now >= state.expires) {
    report.reason = AttemptReason::kStateExpired;
  } else {
    // The next passcode goes through the library as a resynchronisation, and
    // stands only when it matched the step right after the state's.
    RecordOut out;
    const CallReport call = verifyCallReporting(ExportKind::kResync, row.recordText.c_str(),
                                                attempt.passcode, out.text, sizeof out.text,
                                                attempt.hashed ? 1 : 0, 0, &key, clock);
    const ExportRules rules = rulesOf(ExportKind::kResync);
    if (call.code != rules.acceptCode && call.code != rules.rejectCode) {
      report.result = AttemptResult::kDamaged;
      report.reason = AttemptReason::kDamaged;
      return appendEvent(work, now, item.token, attempt, report, error);
    }
    report.driftBefore = call.verdict.driftBefore;
    const bool nextPasscode = call.code == rules.acceptCode &&
                              call.verdict.positionAfter == state.step + 1 &&
                              isFreshStep(row.state, call.verdict.positionAfter);
    // The first half's PIN is judged here, once the holder has shown the
    // token's next passcode: the same work was done whatever it was.
    const bool accepted = nextPasscode && check == StateCheck::kHolds;
    if (accepted) {
      row.recordText.assign(out.text, kRecordTextLength);
      noteResync(row.state, state.step);
      row.state.replayFloor = call.verdict.positionAfter;
      row.state.throttle = ThrottleState{0, 0, {}};
      report.result = AttemptResult::kAccepted;
      report.reason = AttemptReason::kNone;
      report.driftAfter = call.verdict.driftAfter;
      report.floor = row.state.replayFloor;
      return writeRow(work, key, row, error) &&
             appendEvent(work, now, item.token, attempt, report, error);
    }
    report.reason = !nextPasscode                  ? AttemptReason::kNotNextPasscode
                    : check == StateCheck::kHoldsWrongPin ? AttemptReason::kWrongPin
                                                          : AttemptReason::kNotNextPasscode;
    report.driftAfter = call.verdict.driftBefore;
    // A plain rejection's record counts it already; an acceptance elsewhere
    // in the day must not move the drift.
    if (call.code == rules.rejectCode) {
      row.recordText.assign(out.text, kRecordTextLength);
      stored = true;
    }
  }
  // Counted in the record as well as the throttle, so that the row, and with
  // it the binding every state is checked against, changes: the state is
  // spent whatever the attempt was.
  if (!stored && !countRejection(key, clock, row)) {
    report.result = AttemptResult::kDamaged;
    report.reason = AttemptReason::kDamaged;
    return appendEvent(work, now, item.token, attempt, report, error);
  }
  countFailure(policy, key, item, now, row, report);
  return writeRow(work, key, row, error) &&
         appendEvent(work, now, item.token, attempt, report, error);
}

// An attempt's row as the batch read it, held since (or, in the
// deliberately broken build only, read before the transaction).
struct RowRead {
  StoreStatus status = StoreStatus::kNotFound;
  TokenRow row;
};

// verifyOne runs the steps of verification.h for one attempt inside the
// batch's transaction.
bool verifyOne(BatchWork& work, const BatchAttempt& item, const KeyRing& keys, const Clock& clock,
               const ThrottlePolicy& policy, const RowRead& read, const PinCheck* pinAhead,
               AttemptReport& report, std::string& error) {
  const RecordKey& key = *keys.current;
  report = AttemptReport{AttemptResult::kDamaged, AttemptReason::kDamaged, std::nullopt,
                         std::nullopt, 0};
  const Attempt& attempt = item.attempt;
  const int64_t now = readClock(clock);
  TokenRow row = read.row;
  switch (read.status) {
    case StoreStatus::kOk: break;
    case StoreStatus::kNotFound:
      report.result = AttemptResult::kUnknownToken;
      report.reason = AttemptReason::kUnknownToken;
      payVerification(key, clock, attempt.passcode, attempt.hashed, nullptr);
      return appendEvent(work, now, item.token, attempt, report, error);
    default: return false;
  }

  // A row of the previous key is taken over: resealed here, bound under the
  // current key when it is written back.
  const bool bound = isBound(key, row) ||
                     (keys.previous != nullptr && isBound(*keys.previous, row) &&
                      resealRow(*keys.previous, key, now, row));
  if (!bound) {
    // Nothing of the row is used: not its state, not its record.
    if (!whyUnbound(work.store, row, report.reason, error)) return false;
    return appendEvent(work, now, item.token, attempt, report, error);
  }
  report.floor = row.state.replayFloor;
  report.generation = row.state.generation;
  if (isOlderCopy(KnownRow{item.knownGeneration, item.knownFloor}, row.state.generation,
                  row.state.replayFloor)) {
    report.reason = AttemptReason::kRolledBack;
    return appendEvent(work, now, item.token, attempt, report, error);
  }
  const Enrolment& enrolment = row.state.enrolment;
  if (enrolment.pending() && now >= enrolment.expires) {
    // Never confirmed in time: the seed it was handed out with is dropped
    // with the row, whatever the attempt was.
    std::vector<SqlRow> deleted;
    if (!run(work.store, "DELETE FROM tokens WHERE id = $1 RETURNING id", {sqlText(item.token)},
             &deleted, error))
      return false;
    // A login is answered as any rejection; only a confirmation hears why.
    report.result = attempt.confirmation ? AttemptResult::kExpired : AttemptResult::kRejected;
    report.reason = AttemptReason::kExpired;
    return appendEvent(work, now, item.token, attempt, report, error);
  }
  if (attempt.confirmation && !enrolment.pending()) {
    report.result = AttemptResult::kRefused;
    report.reason = AttemptReason::kNotPending;
    return appendEvent(work, now, item.token, attempt, report, error);
  }
  // Refused before any PIN hash or day search, at the cost of a plain
  // rejection's verification (stand_in_cost.h).
  if (row.state.disabled) {
    report.result = AttemptResult::kRefused;
    report.reason = AttemptReason::kDisabled;
    payVerification(key, clock, attempt.passcode, attempt.hashed, row.recordText.c_str());
    return appendEvent(work, now, item.token, attempt, report, error);
  }
  if (const int64_t refused = secondsRefused(policy, row.state.throttle, now); refused > 0) {
    // Not verified and not counted: only the event is written.
    report.result = AttemptResult::kRefused;
    report.reason = AttemptReason::kThrottled;
    report.secondsRefused = refused;
    report.refusedUntil = now + refused;
    payVerification(key, clock, attempt.passcode, attempt.hashed, row.recordText.c_str());
    return appendEvent(work, now, item.token, attempt, report, error);
  }

  if (enrolment.pending() && !attempt.confirmation) {
    // Answered and counted as a wrong passcode would be, so that a login
    // cannot tell a pending token from a wrong passcode.
    report.result = AttemptResult::kRejected;
    report.reason = AttemptReason::kPending;
    payVerification(key, clock, attempt.passcode, attempt.hashed, row.recordText.c_str());
    countFailure(policy, key, item, now, row, report);
    return writeRow(work, key, row, error) &&
           appendEvent(work, now, item.token, attempt, report, error);
  }

  // The holder proved the PIN with the passcode that earned the state; the
  // next passcode comes alone.
  if (attempt.state != nullptr)
    return verifyNextPasscode(work, item, key, clock, policy, now, row, report, error);

  // Both halves are checked whatever the other gave: the PIN's hash is paid
  // for by every attempt that has one to check.
  PinVerdict pin;
  judgePin(attempt, row, pinAhead, pin);
  const AttemptReason pinFailure = pin.reason;
  char out[kRecordTextSize];
  const CallReport call =
      verifyCallReporting(attempt.kind, row.recordText.c_str(), attempt.passcode, out, sizeof out,
                          attempt.hashed ? 1 : 0, attempt.window, &key, clock);
  const ExportRules rules = rulesOf(attempt.kind);
  if (call.code != rules.acceptCode && call.code != rules.rejectCode) {
    // The old text stays, and the attempt is reported damaged, without drifts.
    return appendEvent(work, now, item.token, attempt, report, error);
  }
  // The floor guards against an older record text written back into the row:
  // its own replay rule would let passcodes accepted since pass again.
  const bool passcodeAccepted =
      call.code == rules.acceptCode && isFreshStep(row.state, call.verdict.positionAfter);
  const bool accepted = passcodeAccepted && pinFailure == AttemptReason::kNone;
  report.result = accepted ? AttemptResult::kAccepted : AttemptResult::kRejected;
  report.reason = accepted                        ? AttemptReason::kNone
                  : pinFailure == AttemptReason::kWrongPin && !passcodeAccepted
                      ? AttemptReason::kWrongPinAndPasscode
                  : pinFailure != AttemptReason::kNone ? pinFailure
                  : call.code == rules.acceptCode      ? AttemptReason::kBelowFloor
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
    secureWipe(out, sizeof out);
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
  const bool offerWanted = !accepted && attempt.offerNextPasscode && !attempt.confirmation &&
                           attempt.kind == ExportKind::kLogin && call.code == rules.rejectCode &&
                           call.verdict.reason == RejectReason::kNoMatch &&
                           settleWindow(attempt.window, loginWindow) == loginWindow;
  bool searching = false;

  // The record the library returned is stored either way: a rejection by the
  // floor still counts in the record, as the library counted it.
  std::string oldRecordText = std::move(row.recordText);
  row.recordText.assign(out, kRecordTextLength);
  // Except for a match in the band a clock fix left spent: storing it would
  // move the record's own replay position into the band (clock_fix.h).
  if (call.code == rules.acceptCode && call.verdict.positionAfter > row.state.replayFloor &&
      !passcodeAccepted) {
    row.recordText = oldRecordText;
    secureWipe(out, sizeof out);
    report.driftAfter = call.verdict.driftBefore;
    if (!countRejection(key, clock, row)) {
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
        ResyncSearch{&key, std::move(oldRecordText), attempt.passcode, attempt.hashed, false, 0},
        work.writes.size() - 1, &report, row, now + kNextPasscodeStateSeconds,
        pinFailure == AttemptReason::kNone});
  }
  return true;
}

// offerNextPasscodes runs the batch's searches and turns each wrong login
// whose passcode lies in the day above the token's floor into a
// next-passcode answer, its event saying so.
void offerNextPasscodes(BatchWork& work, const Clock& clock) {
  constexpr unsigned kMostSearchThreads = 8;
  std::vector<NextPasscodeOffer>& offers = work.offers;
  if (offers.empty()) return;
  const auto runOne = [&](std::size_t i) { matchedInResyncWindow(offers[i].search, clock); };
  if (work.searches != nullptr)
    runDaySearches(*work.searches, offers.size(), runOne);
  else
    runSideBySide(offers.size(), usableCores(kMostSearchThreads), runOne);
  for (const NextPasscodeOffer& offer : offers) {
    const ResyncSearch& search = offer.search;
    if (!search.matched || !isFreshStep(offer.row.state, search.position)) continue;
    AttemptReport& report = *offer.report;
    report.result = AttemptResult::kNextPasscode;
    report.reason = offer.pinRight ? AttemptReason::kBeyondLoginWindow
                                   : AttemptReason::kBeyondLoginWindowWrongPin;
    report.nextState =
        makeNextPasscodeState(*search.key, offer.row.token, search.position, offer.expires,
                              bindingOf(*search.key, offer.row), offer.pinRight);
    std::vector<SqlValue>& event = work.writes[offer.event].params;
    event[kEventResult] = sqlText(resultName(report.result));
    event[kEventReason] = sqlText(reasonName(report.reason));
  }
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
  std::vector<PinCheck> pins;
  std::vector<const PinCheck*> pinsAhead;
  if (!checkPinsAhead(store, attempts, readClock(clock), policy, pins, pinsAhead, error))
    return StoreStatus::kError;
  std::vector<RowRead> reads(attempts.size());
  Transaction transaction(store);
#ifdef QUORVIN_STORE_UNSAFE_VERIFY
  // Deliberately broken: the rows are read before the transaction, so two
  // processes can verify the same record text. Exists only to show that the
  // concurrent-replay test catches this fault; never built for deployment.
  for (std::size_t i = 0; i < attempts.size(); ++i) {
    reads[i].status = readToken(store, attempts[i].token, reads[i].row, error);
    if (reads[i].status == StoreStatus::kError) return StoreStatus::kError;
  }
  if (!transaction.begin(error)) return StoreStatus::kError;
#else
  // The transaction's start and its locked reads, in token-id order, go
  // together: one round trip to a database server for the whole batch.
  std::vector<SqlStatement> statements{transaction.beginStatement()};
  for (const std::size_t i : order) statements.push_back(lockedRowRead(store, attempts[i].token));
  std::vector<std::vector<SqlRow>> rows;
  transaction.begun();
  if (!runMany(store, statements, &rows, error)) return StoreStatus::kError;
  for (std::size_t k = 0; k < order.size(); ++k)
    reads[order[k]].status = rowFrom(rows[k + 1], reads[order[k]].row);
#endif
  BatchWork work{store, {}, {}, searches, folding};
  for (const std::size_t i : order)
    if (!verifyOne(work, attempts[i], keys, clock, policy, reads[i], pinsAhead[i], made[i], error))
      return StoreStatus::kError;
  offerNextPasscodes(work, clock);
  // The writes and events go with the COMMIT. An acceptance whose new record
  // was not stored could pass again: it counts only once the commit has
  // succeeded.
  if (!transaction.commitAfter(std::move(work.writes), error)) return StoreStatus::kError;
  reports = std::move(made);
  return StoreStatus::kOk;
}

bool checkPinAhead(Store& store, const std::string& token, const Attempt& attempt,
                   const ThrottlePolicy& policy, int64_t now, PinCheck& check,
                   std::string& error) {
  check = PinCheck{};
  if (attempt.confirmation) {
    check.decided = true;
    return true;
  }
  const SqlStatement read = pinAheadRead(token);
  std::vector<SqlRow> rows;
  if (!run(store, read.sql, read.params, &rows, error)) return false;
  decidePin(attempt, rows, policy, now, check);
  return true;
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
  }
  return "";
}

const char* exportNameOf(ExportKind kind) { return kind == ExportKind::kLogin ? "athn" : "sync"; }

const char* eventExportName(const Attempt& attempt) {
  return attempt.confirmation ? "enrol" : exportNameOf(attempt.kind);
}

bool splitTypedPin(std::string_view typed, std::string& pin, std::string& passcode) {
  const auto digits = [&](std::size_t from, std::size_t count) {
    for (std::size_t i = from; i < from + count; ++i)
      if (typed[i] < '0' || typed[i] > '9') return false;
    return true;
  };
  // Typed in two groups, the last nine characters are 4 digits, one space or
  // hyphen, 4 digits; typed whole, the fifth character from the end is a
  // digit. So the two forms never read alike, whatever the PIN holds.
  std::size_t length = 0;
  if (typed.size() >= 9 && digits(typed.size() - 9, 4) &&
      (typed[typed.size() - 5] == ' ' || typed[typed.size() - 5] == '-') &&
      digits(typed.size() - 4, 4))
    length = 9;
  else if (typed.size() >= 8 && digits(typed.size() - 8, 8))
    length = 8;
  else
    return false;
  pin.assign(typed.substr(0, typed.size() - length));
  passcode.assign(typed.substr(typed.size() - length));
  return true;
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
