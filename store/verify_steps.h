// The steps of a batch's verification (verification.h tells what each
// does), one worker each, in files of their own; verification.cpp is the
// coordinator that runs them. Inside the store only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "src/api/clock.h"
#include "src/record/record_cipher.h"
#include "store/day_searches.h"
#include "store/event_folding.h"
#include "store/key_ring.h"
#include "store/resync_search.h"
#include "store/row_columns.h"
#include "store/store.h"
#include "store/throttle.h"
#include "store/token_kind.h"
#include "store/transaction.h"
#include "store/typed_passcode.h"
#include "store/user_row.h"
#include "store/verification.h"

namespace quorvin::store {

// A wrong login that may be a drifted token's: its row and event are written
// as a rejection, and its search of the day runs with the batch's others once
// every row is decided (resync_search.h).
struct NextPasscodeOffer {
  const TokenKind* kind;
  ResyncSearch search;
  std::size_t event;  // index of its event in BatchWork::writes
  AttemptReport* report;
  TokenRow row;  // as this login wrote it, which a state binds
  int64_t expires;
  bool pinRight;  // sealed in the state, never told by the answer
  // A login for a user: the user and its row's binding as this login wrote
  // it (user_next_passcode.h); empty for a token's own. A user's login makes
  // one offer for each of its tokens searched, in token-id order, and the
  // first whose search matched names the state's token.
  std::string user{};
  std::string userBinding{};
  // The search found the passcode below the floor, among the steps a way
  // back after a clock fix may take (clock_fix.h): the state's step is then
  // below the row's floor, which tells its second half to go back.
  bool wayBack = false;
};

// A row as the batch read it, held since (or, in the deliberately broken
// build only, read before the transaction), and as the batch's attempts
// have changed it so far.
struct RowRead {
  StoreStatus status = StoreStatus::kNotFound;
  TokenRow row;
};
struct UserRead {
  StoreStatus status = StoreStatus::kNotFound;
  UserRow row;
};

// A batch's work inside its transaction: the writes and events it decided,
// kept to go to the store together with the commit, and every row it
// holds, one each however many attempts reach it (a user's login and one
// naming its token), so that each attempt starts from what the one before
// it left.
struct BatchWork {
  Store& store;
  std::vector<SqlStatement> writes;
  std::vector<NextPasscodeOffer> offers;
  DaySearches* searches = nullptr;
  EventFolding* folding = nullptr;
  std::map<std::string, RowRead> rows{};
  std::map<std::string, UserRead> users{};
  // The splits of typed attempts (typed_passcode.h), which the offers'
  // searches point into until the batch ends.
  std::deque<TypedSplit> splits{};
};

// Which rows an attempt reaches. A token of no user, or a confirmation, or
// the second half of the dialogue, is verified on its own row (the token
// path); a login for a user, or naming a token a user owns, on the user's
// row and its tokens' (the user path).
struct Resolved {
  bool userPath = false;
  std::string user;
  std::vector<std::string> tokens;  // in token-id order
  // The token's own row in the PIN check's columns (pinAheadColumns), read
  // with the names where the attempt resolved to that row alone: none when
  // there is no such token. Its PIN check ahead needs no read of its own.
  bool pinRowRead = false;
  std::vector<SqlRow> pinRow;
};

// What a PIN check ahead reads of a token's row (verify_pin.cpp): only what
// tells whether the attempt will reach its PIN check.
const std::vector<RowColumn>& pinAheadColumns();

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
  ~PinVerdict();
};

// Resolve the attempts (verify_resolve.cpp): the rows each reaches, read
// ahead of the transaction (an owner is believed only once its row is held
// and bound), and the order the attempts are verified in; false (|error|)
// when a name is given twice, or the store did not answer.
bool resolveAttempts(Store& store, const std::vector<BatchAttempt>& attempts,
                     std::vector<std::size_t>& order, std::vector<Resolved>& resolved,
                     std::string& error);

// The PIN checks ahead of the transaction and under it (verify_pin.cpp).
bool checkPinsAhead(Store& store, const RecordKey& key, const std::vector<BatchAttempt>& attempts,
                    const std::vector<Resolved>& resolved, int64_t now,
                    const ThrottlePolicy& policy, std::vector<PinCheck>& checks,
                    std::vector<const PinCheck*>& use, std::string& error);
void judgePin(const Attempt& attempt, const TokenPin& pin, const PinCheck* ahead,
              PinVerdict& verdict);
// A typed attempt (Attempt::typed) as split for |shape| into |split|, which
// it points into: what every step after the split takes.
Attempt splitAttempt(const Attempt& typed, PasscodeShape shape, TypedSplit& split);
// The check made ahead for |shape|'s split, as judgePin takes it.
PinCheck aheadForShape(const PinCheck* ahead, PasscodeShape shape);
// shapeOfRow gives the shape of |row|'s token, its record opened under the
// current key or else the previous one; a Quorvin token's when it opens
// under neither, which the row's own checks then refuse.
PasscodeShape shapeOfRow(const KeyRing& keys, const TokenRow& row);

// Lock the rows (verify_lock.cpp): begins |transaction| and reads every row
// the attempts reach under its lock, in one round trip: the users' rows in
// name order, then the tokens' in token-id order, so that two processes
// verifying overlapping batches queue instead of deadlocking.
bool lockRows(Store& store, Transaction& transaction, const std::vector<BatchAttempt>& attempts,
              const std::vector<Resolved>& resolved, BatchWork& work, std::string& error);

// heldForUser: whether the user path stands for |item| under the lock. A
// login naming a token goes the user path only while its row is bound and
// still its user's; otherwise its own row's checks answer it (damaged, or
// the token of no user that it now is).
bool heldForUser(BatchWork& work, const KeyRing& keys, const BatchAttempt& item,
                 const Resolved& resolved);

// The user path (verify_user.cpp): the user's row (its failure count, PIN
// and backup codes), then each of its usable tokens in token-id order until
// one matches, then its backup codes.
bool verifyForUser(BatchWork& work, const BatchAttempt& item, const Resolved& resolved,
                   const KeyRing& keys, const Clock& clock, const ThrottlePolicy& policy,
                   const PinCheck* pinAhead, AttemptReport& report, std::string& error);

// usableRowForUser: the row of token |id| where it is usable for |item|'s
// login of |resolved|'s user, as held now: read, bound (a row of the
// previous key resealed and written back), still the user's, enabled and
// confirmed, and not older than one the caller has seen stored (a copy
// written back over it, which its own route refuses as damaged); else null.
TokenRow* usableRowForUser(BatchWork& work, const BatchAttempt& item, const Resolved& resolved,
                           const KeyRing& keys, int64_t now, const std::string& id);

// The dialogue's second half on the user path
// (verify_user_next_passcode.cpp): |user| is the user's row as held, bound
// under |userKey|, and not throttled.
bool verifyUserNextPasscode(BatchWork& work, const BatchAttempt& item, const Resolved& resolved,
                            const KeyRing& keys, const Clock& clock, const ThrottlePolicy& policy,
                            int64_t now, UserRow& user, const RecordKey& userKey,
                            AttemptReport& report, std::string& error);

// storeUser writes the user's row at its next generation (user_row.h), which
// the report tells the caller to hold the row to from then on.
bool storeUser(BatchWork& work, const RecordKey& key, UserRow& user, AttemptReport& report,
               std::string& error);

// Check the row (verify_row_check.cpp): binding, rollback, enrolment,
// disabled, throttle, pending. kGoOn leaves |row| bound under the current
// key for the token's verifier; kDecided means the attempt's report, event
// and any write are made; kFailed (|error|) fails the batch.
enum class RowCheck { kGoOn, kDecided, kFailed };
RowCheck checkRow(BatchWork& work, const BatchAttempt& item, const KeyRing& keys,
                  const Clock& clock, const ThrottlePolicy& policy, int64_t now,
                  StoreStatus status, TokenRow& row, AttemptReport& report, std::string& error);

// The second half of the next-passcode dialogue (verify_next_passcode.cpp).
bool verifyNextPasscode(BatchWork& work, const BatchAttempt& item, const TokenKind& kind,
                        const RecordKey& key, const Clock& clock, const ThrottlePolicy& policy,
                        int64_t now, TokenRow& row, AttemptReport& report, std::string& error);

// Apply the policy (verify_policy.cpp) to what the token's verifier said:
// the floor, the PIN's verdict, the throttle and the next-passcode offer;
// writes the row and its event.
bool applyPolicy(BatchWork& work, const BatchAttempt& item, const TokenKind& kind,
                 const RecordKey& key, const Clock& clock, const ThrottlePolicy& policy,
                 int64_t now, TokenRow& row, const PinVerdict& pin, const KindVerdict& verdict,
                 NewRecord& out, AttemptReport& report, std::string& error);

// The batch's day searches, once every row is decided (verify_offer.cpp).
void offerNextPasscodes(BatchWork& work, const Clock& clock);

// Write and log (verify_write.cpp): the row as decided, the attempt's event
// (folded for refusals and uncounted repeats where the service folds them),
// and a failure counted in the row's throttle state, or marked a repeat.
bool writeRow(BatchWork& work, const RecordKey& key, const TokenRow& row, std::string& error);
bool appendEvent(BatchWork& work, int64_t time, const std::string& token, const Attempt& attempt,
                 const AttemptReport& report, std::string& error);
bool writeUser(BatchWork& work, const RecordKey& key, const UserRow& user, std::string& error);
void countFailure(const ThrottlePolicy& policy, const RecordKey& key, const BatchAttempt& item,
                  int64_t now, TokenRow& row, AttemptReport& report,
                  const PinVerdict* pin = nullptr);
// Where an event's result and reason stand among its statement's parameters.
inline constexpr std::size_t kEventToken = 1;
inline constexpr std::size_t kEventResult = 3;
inline constexpr std::size_t kEventReason = 4;

}  // namespace quorvin::store
