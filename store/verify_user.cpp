// The user path: a login for a user, or one naming a token a user owns. The
// user's own row holds what the user has once: its failure count, so that
// several tokens never give several times the guesses and a wrong passcode
// counts once per attempt, whichever tokens it was tried against; its PIN;
// its backup codes. Its tokens are tried in token-id order until one
// matches; a disabled, pending or damaged one is passed over and never
// blocks the others.
#include <algorithm>
#include <array>
#include <chrono>
#include <optional>

#include "src/primitives/secure.h"
#include "store/backup_codes.h"
#include "store/clock_fix.h"
#include "store/key_ring.h"
#include "store/known_row.h"
#include "store/next_passcode.h"
#include "store/row_binding.h"
#include "store/verify_steps.h"

namespace quorvin::store {

namespace {

bool usableForUser(BatchWork& work, const KeyRing& keys, int64_t now, const std::string& user,
                   TokenRow& row) {
  const RecordKey& key = *keys.current;
  if (!isBound(key, row)) {
    if (keys.previous == nullptr || !isBound(*keys.previous, row) ||
        !resealRow(*keys.previous, key, now, row))
      return false;
    // Taken over from the previous key, and written so: the row the batch
    // holds is the row it stores, which a later attempt on it finds bound.
    std::string unused;
    (void)writeRow(work, key, row, unused);
  }
  const bool owned =
      row.state.owner == user || (row.state.owner.empty() && row.token == user);
  return owned && !row.state.disabled && !row.state.enrolment.pending();
}

// The place of |code| (normalised) in |user|'s list; -1 for none. One HMAC
// whatever the number of codes.
int codeAt(const RecordKey& key, const UserRow& user, std::string& code) {
  const std::string digest = backupCodeDigest(key, user.name, code);
  secureWipe(code.data(), code.size());
  int found = -1;
  for (std::size_t i = 0; i < user.backupCodes.size(); ++i)
    if (user.backupCodes[i].size() == digest.size() &&
        constantTimeEqual(user.backupCodes[i].data(), digest.data(), digest.size()))
      found = static_cast<int>(i);
  return found;
}

// The user's backup code that |attempt| typed, if any: its place in the
// user's list; -1 for none.
int backupCodeTyped(const RecordKey& key, const UserRow& user, const Attempt& attempt) {
  if (attempt.hashed || user.backupCodes.empty()) return -1;
  std::string code;
  if (!normaliseBackupCode(attempt.passcode, code)) return -1;
  return codeAt(key, user, code);
}

// The same for a scratch code (backup_codes.h): the 8 digits |attempt|
// carries as an 8-digit passcode.
int scratchCodeTyped(const RecordKey& key, const UserRow& user, const Attempt& attempt) {
  if (attempt.hashed || user.backupCodes.empty() || !isScratchCode(attempt.passcode)) return -1;
  std::string code(attempt.passcode);
  return codeAt(key, user, code);
}

// An attempt on the user path as each of its tokens and the backup codes
// take it. A typed attempt (Attempt::typed) is split once for each shape it
// meets, and that split's PIN judged, against the user's one PIN; any other
// attempt is itself for every shape, its PIN judged once. A shape the text
// does not split into cannot match: its verdict is judged only if it
// decides (nothing split). Every split the login judges was hashed ahead
// (verify_pin.cpp), so judging here costs nothing.
class ShapedAttempt {
 public:
  ShapedAttempt(BatchWork& work, const Attempt& attempt, const PinCheck* ahead, const TokenPin& pin)
      : work_(work), attempt_(attempt), ahead_(ahead), pin_(pin) {}

  const Attempt& attemptFor(PasscodeShape shape) {
    if (!attempt_.typed) return attempt_;
    std::optional<Attempt>& part = parts_[shapeIndex(shape)];
    if (!part) part = splitAttempt(attempt_, shape, work_.splits.emplace_back());
    return *part;
  }

  // meet tries |shape|: what the login is judged by, should it decide.
  const Attempt& meet(PasscodeShape shape) {
    met_[shapeIndex(shape)] = true;
    if (splits(shape)) (void)verdictFor(shape);
    return attemptFor(shape);
  }

  const PinVerdict& verdictFor(PasscodeShape shape) {
    const std::size_t at = attempt_.typed ? shapeIndex(shape) : 0;
    if (!judged_[at]) {
      const PinCheck ahead = attempt_.typed ? aheadForShape(ahead_, shape) : PinCheck{};
      judgePin(attemptFor(shape), pin_, attempt_.typed ? &ahead : ahead_, verdicts_[at]);
      judged_[at] = true;
    }
    return verdicts_[at];
  }

  // The shape a login that matched nothing is judged by: the first, in
  // kShapeOrder, that its text splits into among those it met; else the
  // backup codes', which every login meets.
  PasscodeShape unmatchedShape() const {
    if (attempt_.typed)
      for (const PasscodeShape shape : kShapeOrder)
        if (met_[shapeIndex(shape)] && splits(shape)) return shape;
    return PasscodeShape::kBackupCode;
  }

 private:
  bool splits(PasscodeShape shape) const {
    return !attempt_.typed || typedSplitsInto(attempt_.passcode, shape);
  }

  BatchWork& work_;
  const Attempt& attempt_;
  const PinCheck* ahead_;
  const TokenPin& pin_;
  std::array<std::optional<Attempt>, kPasscodeShapes> parts_{};
  std::array<PinVerdict, kPasscodeShapes> verdicts_{};
  std::array<bool, kPasscodeShapes> judged_{};
  std::array<bool, kPasscodeShapes> met_{};
};

}  // namespace

TokenRow* usableRowForUser(BatchWork& work, const BatchAttempt& item, const Resolved& resolved,
                           const KeyRing& keys, int64_t now, const std::string& id) {
  const auto found = work.rows.find(id);
  if (found == work.rows.end() || found->second.status != StoreStatus::kOk) return nullptr;
  TokenRow& row = found->second.row;
  if (!usableForUser(work, keys, now, resolved.user, row)) return nullptr;
  const KnownRow known = item.knownRowOf != nullptr ? (*item.knownRowOf)(id)
                         : id == item.token ? KnownRow{item.knownGeneration, item.knownFloor}
                                            : KnownRow{};
  return isOlderCopy(known, row.state.generation, row.state.replayFloor) ? nullptr : &row;
}

bool storeUser(BatchWork& work, const RecordKey& key, UserRow& user, AttemptReport& report,
               std::string& error) {
  advanceUserGeneration(user);
  report.userGeneration = user.generation;
  return writeUser(work, key, user, error);
}

bool heldForUser(BatchWork& work, const KeyRing& keys, const BatchAttempt& item,
                 const Resolved& resolved) {
  if (!resolved.userPath) return false;
  if (item.forUser) return true;
  const auto found = work.rows.find(item.token);
  if (found == work.rows.end() || found->second.status != StoreStatus::kOk) return false;
  const TokenRow& row = found->second.row;
  const bool bound = isBound(*keys.current, row) ||
                     (keys.previous != nullptr && isBound(*keys.previous, row));
  return bound && row.state.owner == resolved.user;
}

bool verifyForUser(BatchWork& work, const BatchAttempt& item, const Resolved& resolved,
                   const KeyRing& keys, const Clock& clock, const ThrottlePolicy& policy,
                   const PinCheck* pinAhead, AttemptReport& report, std::string& error) {
  const RecordKey& key = *keys.current;
  const Attempt& typed = item.attempt;
  const int64_t now = readClock(clock);
  report = AttemptReport{AttemptResult::kDamaged, AttemptReason::kDamaged, std::nullopt,
                         std::nullopt, 0};
  report.user = resolved.user;
  // The user's row, or a fresh one for a user that has none yet.
  UserRow user;
  user.name = resolved.user;
  // What a refusal pays for: a plain rejection of an 8-digit passcode.
  const auto payRefusal = [&] {
    TypedSplit split;
    const Attempt paid = typed.typed ? splitAttempt(typed, PasscodeShape::kEightDigits, split)
                                     : typed;
    quorvinTokenKind().payRefusal(key, clock, paid.passcode, paid.hashed, nullptr);
  };
  // A user's row stays under the key it is bound with until a rekey moves
  // it: its backup codes' digests are keyed by that key.
  const RecordKey* userKey = &key;
  if (const UserRead& read = work.users[resolved.user]; read.status == StoreStatus::kOk) {
    if (!isUserBound(key, read.row) && keys.previous != nullptr &&
        isUserBound(*keys.previous, read.row))
      userKey = keys.previous;
    if (!isUserBound(*userKey, read.row)) {
      // Nothing of the user's row is believed: not its count, not its PIN.
      payRefusal();
      return appendEvent(work, now, item.token, typed, report, error);
    }
    user = read.row;
  }
  // A row older than one the caller has seen stored, or none where one was,
  // is a copy written back over it: nothing of it is believed.
  if (const int64_t known = item.knownUserOf != nullptr ? (*item.knownUserOf)(resolved.user) : 0;
      user.generation < known) {
    report.reason = AttemptReason::kRolledBack;
    report.userGeneration = user.generation;
    payRefusal();
    return appendEvent(work, now, item.token, typed, report, error);
  }
  report.userGeneration = user.generation;
  if (const int64_t refused = secondsRefused(policy, user.throttle, now); refused > 0) {
    report.result = AttemptResult::kRefused;
    report.reason = AttemptReason::kThrottled;
    report.secondsRefused = refused;
    report.refusedUntil = now + refused;
    payRefusal();
    return appendEvent(work, now, item.token, typed, report, error);
  }

  // The holder proved the PIN with the passcode that earned the state; the
  // next passcode comes alone.
  if (typed.state != nullptr)
    return verifyUserNextPasscode(work, item, resolved, keys, clock, policy, now, user, *userKey,
                                  report, error);

  // Both halves are checked whatever the other gave: the PIN of each split
  // a token is tried with, and the backup codes' split.
  ShapedAttempt shaped{work, typed, pinAhead, user.pin};
  TokenRow* matched = nullptr;
  PasscodeShape matchedShape = PasscodeShape::kEightDigits;
  KindVerdict verdict;
  NewRecord matchedOut;
  bool usable = false;
  // The tokens whose passcode may lie further off in the day: each is
  // searched when the login goes on to the dialogue.
  struct Searchable {
    TokenRow* row;
    const TokenKind* kind;
  };
  std::vector<Searchable> searchable;
  std::vector<const TokenRow*> seenRows;
  // Reported once the attempt's writes are decided, whatever it came to.
  struct Seen {
    AttemptReport& report;
    std::vector<const TokenRow*>& rows;
    ~Seen() {
      for (const TokenRow* row : rows)
        report.seen.push_back({row->token, row->state.generation, row->state.replayFloor});
    }
  } reportSeen{report, seenRows};
  for (const std::string& id : resolved.tokens) {
    TokenRow* usableRow = usableRowForUser(work, item, resolved, keys, now, id);
    if (usableRow == nullptr) continue;
    TokenRow& row = *usableRow;
    seenRows.push_back(&row);
    usable = true;
    const PasscodeShape shape = shapeOfRow(keys, row);
    const Attempt& attempt = shaped.meet(shape);
    NewRecord out;
    const TokenKind& kind = tokenKindOf(row);
    const KindVerdict said = kind.verify(
        KindCall{key, clock, attempt.kind, row.recordText, attempt.passcode, attempt.hashed,
                 attempt.window, attempt.hotpLookAhead},
        out);
    if (said.answer == KindAnswer::kAccepted &&
        isFreshStep(row.state, said.verdict.positionAfter)) {
      matched = &row;
      matchedShape = shape;
      verdict = said;
      matchedOut.text = std::move(out.text);
      break;
    }
    if (said.answer == KindAnswer::kRejected && said.verdict.reason == RejectReason::kNoMatch)
      searchable.push_back(Searchable{&row, &kind});
  }
  // A user without a usable token costs what a plain rejection costs.
  if (!usable) payRefusal();
  const Attempt& asBackup = shaped.meet(PasscodeShape::kBackupCode);
  int code = matched == nullptr ? backupCodeTyped(*userKey, user, asBackup) : -1;
  PasscodeShape codeShape = PasscodeShape::kBackupCode;
  // A scratch code is looked for, and its split's PIN judged, whenever the
  // user has codes at all, so that what it costs depends on the text alone.
  if (!user.backupCodes.empty()) {
    const Attempt& asScratch = shaped.meet(PasscodeShape::kEightDigits);
    const int scratch = scratchCodeTyped(*userKey, user, asScratch);
    if (matched == nullptr && code < 0 && scratch >= 0) {
      code = scratch;
      codeShape = PasscodeShape::kEightDigits;
    }
  }
  // The split that decides: the one whose passcode matched, else the one a
  // wrong login is judged by.
  const PasscodeShape decided = matched != nullptr ? matchedShape
                                : code >= 0        ? codeShape
                                                   : shaped.unmatchedShape();
  const Attempt& attempt = shaped.attemptFor(decided);
  const PinVerdict& pin = shaped.verdictFor(decided);
  const bool pinRight = pin.reason == AttemptReason::kNone;
  // A right code or passcode is spent whatever the PIN was, so that it
  // cannot be tried again with another PIN.
  if (code >= 0) user.backupCodes.erase(user.backupCodes.begin() + code);
  if (matched != nullptr) {
    report.token = matched->token;
    report.driftBefore = verdict.verdict.driftBefore;
    report.driftAfter = pinRight ? verdict.verdict.driftAfter : verdict.verdict.driftBefore;
    if (pinRight) {
      matched->recordText = matchedOut.text;
      if (attempt.kind == ExportKind::kResync)
        noteResync(matched->state, verdict.verdict.positionAfter);
    }
    matched->state.replayFloor = verdict.verdict.positionAfter;
    if (!writeRow(work, key, *matched, error)) return false;
  }
  const std::string& eventToken = matched != nullptr ? matched->token : item.token;
  if ((matched != nullptr || code >= 0) && pinRight) {
    report.result = AttemptResult::kAccepted;
    report.reason = code >= 0 ? AttemptReason::kBackupCode : AttemptReason::kNone;
    const bool changed = user.throttle.failures != 0 || user.throttle.lastFailure != 0 ||
                         !user.throttle.lastWrong.empty() || code >= 0;
    user.throttle = ThrottleState{0, 0, {}};
    if (changed && !storeUser(work, *userKey, user, report, error)) return false;
    return appendEvent(work, now, eventToken, attempt, report, error);
  }
  report.result = AttemptResult::kRejected;
  const bool rightSecond = matched != nullptr || code >= 0;
  report.reason = pin.reason == AttemptReason::kWrongPin && !rightSecond
                      ? AttemptReason::kWrongPinAndPasscode
                  : !pinRight ? pin.reason
                  : usable    ? AttemptReason::kNoMatch
                              : AttemptReason::kNoUsableToken;
  // Counted once on the user, whichever tokens it was tried against.
  const std::string fingerprint =
      pin.checked && pin.typed.empty()
          ? std::string()
          : wrongPasscodeFingerprint(key, user.name, attempt.passcode, attempt.hashed,
                                     pin.checked ? std::string_view(pin.typed)
                                                 : std::string_view());
  // As on a token's own route, whether the PIN was right does not enter
  // into the offer: the searches, the offer and its state's form are the
  // same either way, the PIN's verdict sealed in the state. Whether the
  // day's search can help is the user's state before this failure: one
  // failure count, so one dialogue, per user.
  const int32_t loginWindow = rulesOf(ExportKind::kLogin).largestWindow;
  const bool mayHelp = !rightSecond && !searchable.empty() && attempt.offerNextPasscode &&
                       !attempt.confirmation && attempt.kind == ExportKind::kLogin &&
                       settleWindow(attempt.window, loginWindow) == loginWindow &&
                       daySearchMayHelp(user.throttle);
  user.throttle = stateAfterRejection(policy, user.throttle, fingerprint, now);
  if (const int64_t refused = secondsRefused(policy, user.throttle, now); refused > 0)
    report.refusedUntil = now + refused;
  bool searching = false;
  if (mayHelp) {
    // Each token searched takes one search of the service's budget.
    searching = work.searches == nullptr ||
                admitDaySearch(*work.searches, std::chrono::steady_clock::now(),
                               searchable.size());
    report.daySearched = searching;
    report.daySearchOverBudget = !searching;
    markDaySearchOwed(user.throttle, !searching);
  }
  if (!storeUser(work, *userKey, user, report, error) ||
      !appendEvent(work, now, eventToken, attempt, report, error))
    return false;
  if (!searching) return true;
  const std::size_t event = work.writes.size() - 1;
  const std::string userBinding = work.users[user.name].row.binding;
  for (const Searchable& candidate : searchable) {
    // A state holds for the token's row as stored: one resealed from the
    // previous key here is stored so, or the next half would find another.
    TokenRow& row = *candidate.row;
    if (!isBound(key, row) && !writeRow(work, key, row, error)) return false;
    work.offers.push_back(NextPasscodeOffer{
        candidate.kind,
        ResyncSearch{&key, row.recordText, attempt.passcode, attempt.hashed, false, 0}, event,
        &report, row, now + kNextPasscodeStateSeconds, pinRight, user.name, userBinding});
  }
  return true;
}

}  // namespace quorvin::store
