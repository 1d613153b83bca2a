// Verifications through the store. A batch verifies several attempts, each
// for a different token, in one transaction (one commit for all, which is
// what makes a busy server fast). For each attempt, in token-id order:
//
//   1. the token's row is read and locked until the commit (PostgreSQL locks
//      the row; SQLite holds the whole store from the start of the
//      transaction). Taking the locks in token-id order means two processes
//      verifying overlapping batches on one database queue instead of
//      deadlocking.
//   2. its binding is checked (store.h) under the current key, else under
//      the previous key of a rotation (key_ring.h), whose row is resealed
//      under the current key and so written back bound under it; a row that
//      fails under both is damaged: nothing is verified and nothing but the
//      event is written.
//   3. a pending token (an enrolment not yet confirmed, store.h) refuses a
//      login as a rejection like a wrong passcode (reason "pending"), counted
//      as one, without asking the library; once its enrolment has expired,
//      its row is deleted (the seed goes with it) and the attempt reports
//      reason "enrolment expired" (result "expired" for a confirmation,
//      "rejected" for a login). A confirmation (Attempt::confirmation) is verified only for
//      a pending token; others refuse it (reason "not pending").
//      A disabled token, or one that throttling refuses, is refused without
//      asking the library.
//   4. the library verifies, and the PIN is checked (store/pin.h) whether or
//      not the passcode matched, so a wrong PIN and a wrong passcode cost the
//      same and are answered and counted alike: only the event's reason
//      tells them apart ("wrong PIN", "no PIN set" for a token without one
//      when PINs are required, "PIN given, none set"). The Argon2id hash is
//      computed before the transaction, from the row as read then; should
//      the PIN have changed meanwhile it is computed again under the lock. A
//      wrong PIN with a passcode that matched spends that passcode: the floor
//      moves past it, the record stays as it was.
//      Its new record is stored with the new state.
//      An acceptance stands only when the record's new replay position lies
//      strictly beyond the row's replay floor, which moves with it, and
//      outside the steps a way back after a clock fix left spent
//      (clock_fix.h); otherwise it is a rejection like any other ("replay
//      below the store's floor").
//      An accepted confirmation ends the enrolment: the token is no longer
//      pending, its confirmation time is stored, and the floor has moved past
//      the confirming passcode, so that passcode cannot log in.
//      A login that offers the next-passcode dialogue (Attempt::
//      offerNextPasscode) and whose passcode lies beyond its window but
//      inside the resynchronisation window is answered kNextPasscode with a
//      state (next_passcode.h): stored as a rejection, counted as a failure
//      until the dialogue ends, drift unmoved. The attempt carrying that
//      state (Attempt::state) stands only when the state holds for the row
//      as it is now and has not expired, and its passcode is the one of the
//      time step right after the matched one; it is then verified as a
//      resynchronisation, which moves the drift and the floor. Anything else
//      is a rejection, counted. The day is searched only where it can help:
//      on a token's first wrong attempt since its last acceptance or unlock
//      (throttle.h, daySearchMayHelp), and within the service's budget
//      (day_searches.h); any other wrong login is a plain rejection. The
//      offer does not depend on the PIN: a login whose PIN was not right is
//      offered the dialogue as well, in the same time and with a state of
//      the same form, the PIN's verdict sealed in the state's MAC
//      (next_passcode.h); its second half, even with the right next
//      passcode, is then a rejection (reason "wrong PIN").
//      Throttling counts every attempt but the exact repeat, within the
//      repeat window, of the one it counted last: the same passcode with the
//      same PIN (throttle.h), so every PIN tried is a counted guess.
//   5. one event is appended, with the result, the reason and where the
//      attempt came from (origin.h); a service folds those of refusals
//      (event_folding.h).
//
// The steps are workers of their own (verify_steps.h) that verification.cpp
// coordinates: resolve the attempts (which rows each reaches), check the
// PINs ahead, lock the rows, then per attempt either the token path (check
// the row, the dialogue's second half or the PIN and the token's verifier,
// apply the policy, write and log) or the user path (verify_user.cpp): a
// login naming a user, or a token a user owns, is judged on the user's own
// row (its one failure count, PIN and backup codes, user_row.h) and each of
// its usable tokens in token-id order until one matches. A token's record
// is judged through its kind (token_kind.h); results map to the API's
// through service/result_kinds.h.
//
// The reports mean something only once the commit has succeeded: when
// verifyBatch fails, no attempt passed and |reports| is empty. Nothing of the
// batch is stored, unless the connection was lost during the commit
// (store.connection.commitUnknown): then the server may have stored all of
// it, and the rows, read again, tell which. Two processes given the same passcode for one token
// cannot both pass: the second reads the record and floor the first stored.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/api/clock.h"
#include "src/api/verification_frame.h"
#include "src/record/record_cipher.h"
#include "store/day_searches.h"
#include "store/event_folding.h"
#include "store/key_ring.h"
#include "store/known_row.h"
#include "store/origin.h"
#include "store/pin.h"
#include "store/store.h"
#include "store/throttle.h"
#include "store/token_kind.h"
#include "store/typed_passcode.h"

namespace quorvin::store {

enum class AttemptResult {
  kAccepted,
  kRejected,      // counted as a failure
  kDamaged,       // nothing verified, nothing written but the event
  kRefused,       // disabled or throttled: not verified, not counted
  kUnknownToken,  // no such token; only the event is written
  kConfirmed,     // a confirmation accepted: the enrolment is over
  kExpired,       // the enrolment had expired: the row is deleted
  kNextPasscode,  // counted as a failure; the next passcode with |nextState| may log in
};

// Why an attempt was not accepted. The events table holds reasonName's words.
enum class AttemptReason {
  kNone,          // accepted
  kNoMatch,       // library: no passcode of the window matched
  kReplay,        // library: the match fails the record's replay rule
  kMalformed,     // library: the passcode has the wrong form
  kBelowFloor,    // store: the library accepted, but not beyond the floor
  kThrottled,     // store: too many failures, still refused
  kDisabled,      // store: the token is disabled
  kDamaged,       // store: no binding, a wrong one, or a record that does not open
  kOtherToken,    // store: the row holds a record text of another token
  kRolledBack,    // store: the row is older than one this process has seen (known_row.h)
  kUnknownToken,  // store: no such token
  kPending,       // store: a login for a token whose enrolment is not confirmed
  kExpired,       // store: the enrolment expired unconfirmed; its row is deleted
  kNotPending,    // store: a confirmation for a token that is not pending
  kWrongPin,      // store: the passcode matched, the PIN was not the token's
  kWrongPinAndPasscode,  // store: neither the PIN nor the passcode was right
  kNoPinSet,      // store: PINs are required and the token has none
  kPinNotSet,     // store: a PIN was given for a token without one
  kBeyondLoginWindow,  // store: matched in the resynchronisation window only
  kBeyondLoginWindowWrongPin,  // store: the same, with a PIN that was not right
  kStateExpired,       // store: the next-passcode state came too late
  kStateInvalid,       // store: not a state this row's token was given, or one spent
  kNotNextPasscode,    // store: the state holds, the passcode is not the next one
  kBackupCode,         // store: accepted, by one of the user's backup codes
  kNoUsableToken,      // store: the user has no enabled, confirmed, bound token
};

// The PIN check made before a batch's transaction, against the row as it
// stood then (checkPinAhead): the Argon2id computation takes tens of
// milliseconds, which no row lock (and, with SQLite, no store lock) is held
// for, and which a service makes on threads of its own rather than on the
// store's transaction worker.
struct PinCheck {
  bool decided = false;  // the row was read and the hash computed if it was wanted
  bool computed = false;
  std::string hashSeen;
  PinCheckResult result;
  // A typed attempt's (Attempt::typed): the check of the PIN each shape's
  // split gives (typed_passcode.h), for the shapes of the tokens the login
  // reaches as read ahead; one computation for splits that give the same PIN.
  std::array<bool, kPasscodeShapes> shapeComputed{};
  std::array<PinCheckResult, kPasscodeShapes> shapeResults{};
  // Read without hashing (checkPinAhead's |hash| false): a hash is wanted.
  // The check is then not decided; made again with hashing, it is.
  bool wantsHash = false;
};

struct Attempt {
  ExportKind kind;
  const char* passcode;  // NUL-terminated, any content; malformed ones are rejected
  bool hashed;
  int window;
  // Confirms a pending enrolment instead of logging in (event export "enrol").
  bool confirmation = false;
  // The PIN typed with the passcode: NUL-terminated, null or empty for none.
  // A confirmation takes none.
  const char* pin = nullptr;
  // A token without a PIN cannot log in (PinPolicy::required).
  bool pinRequired = false;
  // A login beyond its window but inside the resynchronisation window is
  // answered kNextPasscode rather than rejected (the service's logins); only
  // with the whole login window (a window of 0, or of 60 and more).
  bool offerNextPasscode = false;
  // The state of a next-passcode answer (any text, NUL-terminated) when this
  // attempt carries the token's next passcode; null otherwise.
  const char* state = nullptr;
  // Where the attempt came from, for its event only (origin.h); null: none
  // told. Stored through originText, whatever it holds.
  const Origin* origin = nullptr;
  // The PIN's check made ahead by the caller (checkPinAhead); null: the
  // batch makes it before its transaction.
  const PinCheck* pinChecked = nullptr;
  // |passcode| is what the holder typed at one prompt, the PIN (if any) in
  // front, and |pin| is unused: the store splits it for each token it tries
  // by that token's shape (typed_passcode.h), and for the user's backup
  // codes. Never with |hashed|.
  bool typed = false;
  // How far past its counter an HOTP token's login looks (token_kind.h).
  int32_t hotpLookAhead = kDefaultHotpLookAhead;
};

// attemptPasscode gives what an Attempt carries for a passcode that came in
// as text of its own length (a JSON string, a line of input), as people type
// what a soft token shows: eight digits in two groups of four, or six in
// two groups of three, may have one space or one hyphen between the groups,
// which is removed in |passcode| itself. Any other text is left as it is
// for the library to judge; one that holds a NUL, which would cut it to a
// valid-looking prefix, gives an empty text that the library rejects as
// malformed.
const char* attemptPasscode(std::string& passcode);

struct AttemptReport {
  AttemptResult result;
  AttemptReason reason;
  std::optional<int32_t> driftBefore;  // with kAccepted and kRejected
  std::optional<int32_t> driftAfter;
  int64_t secondsRefused;  // when throttled: how long attempts stay refused
  int64_t floor = 0;       // the row's replay floor once the attempt is stored
  int64_t generation = 0;  // the row's generation (generation.h), when it was bound
  std::string nextState{};  // with kNextPasscode: the state to send back
  // Until when (epoch seconds) the token's attempts are refused once this
  // one is stored; 0 when they are not, or the row was not read.
  int64_t refusedUntil = 0;
  // A wrong login that the dialogue could have helped: its day was searched,
  // or the budget of searches was spent (a plain rejection, the search owed).
  bool daySearched = false;
  bool daySearchOverBudget = false;
  // The exact repeat, within the repeat window, of the wrong attempt the
  // throttle counted last: not counted again, and its event folded where the
  // service folds them (event_folding.h).
  bool repeat = false;
  // A login for a user: the user, and the token that matched (empty when
  // none did, or a backup code did).
  std::string user{};
  std::string token{};
  // A login for a user: each bound token of the user's it read, with the
  // generation and floor it holds once the attempt is stored, for the
  // caller's memory of rows (known_row.h).
  struct TokenSeen {
    std::string token;
    int64_t generation;
    int64_t floor;
  };
  std::vector<TokenSeen> seen{};
  // A login for a user: the generation of the user's row (user_row.h) once
  // the attempt is stored, when the row was read bound; 0 otherwise.
  int64_t userGeneration = 0;
};

struct BatchAttempt {
  std::string token;
  Attempt attempt;
  // What the caller has seen stored for the token (known_row.h; nothing:
  // zeros). A bound row older than it is a copy written back over the row,
  // which its own binding cannot tell: it is refused as damaged.
  int64_t knownFloor = 0;
  int64_t knownGeneration = 0;
  // |token| names a user (a login name): every enabled, confirmed token it
  // owns is tried, and its backup codes. A name that owns no token is the
  // token of that name, as a token of no user is its own user.
  bool forUser = false;
  // What the caller has seen stored for each of a user's tokens (for an
  // attempt on the user path): null, nothing known beyond |token|'s own.
  const std::function<KnownRow(const std::string& token)>* knownRowOf = nullptr;
  // The highest generation of a user's row the caller has seen stored (0:
  // nothing known). A bound row below it, or none where one was seen, is an
  // older copy written back (spent backup codes, failures, a PIN undone):
  // refused as damaged (kRolledBack). Null: nothing known of any user.
  const std::function<int64_t(const std::string& user)>* knownUserOf = nullptr;
};

// verifyBatch verifies |attempts| as described at the top and writes one
// report per attempt, in the order given, into |reports|. Every token must
// appear once. kError (with |error|) means no attempt passed, and nothing was
// stored unless the commit's outcome is unknown (see above).
// With |searches| (day_searches.h), the day searches run on its threads
// within its budget; without, on threads of the batch's own, unbounded. With
// |folding| (event_folding.h), the events of refusals and of uncounted
// repeats are folded within its bounds; without, every attempt appends its
// event.
StoreStatus verifyBatch(Store& store, const std::vector<BatchAttempt>& attempts,
                        const KeyRing& keys, const Clock& clock, const ThrottlePolicy& policy,
                        std::vector<AttemptReport>& reports, std::string& error,
                        DaySearches* searches = nullptr, EventFolding* folding = nullptr);
// The same with the current key alone.
StoreStatus verifyBatch(Store& store, const std::vector<BatchAttempt>& attempts,
                        const RecordKey& key, const Clock& clock, const ThrottlePolicy& policy,
                        std::vector<AttemptReport>& reports, std::string& error);

// checkPinAhead reads |token|'s row as it stands (no lock; nothing of it is
// believed but to decide whether to hash) and writes into |check| the PIN
// check |attempt| needs, at |now|: no hash at all when the row reads as one
// that refuses the attempt before any PIN is judged (no such token, a
// disabled, pending or throttled one, a second half of the dialogue, whose
// PIN was judged with its first), so that such refusals cost what a plain
// rejection costs. Should the row read otherwise under the batch's lock, the
// hash is computed there. False (|error|) when the store did not answer.
// With |forUser| (or a token a user owns), the PIN is the user's
// (user_row.h), read from the user's row.
// A typed attempt's row is read with its tokens' records, which |key|
// opens to learn their shapes. Without |hash|, the row is read and nothing
// computed: where a hash would be made, |check| says so (wantsHash) and is
// left undecided; otherwise it is decided as with |hash|.
bool checkPinAhead(Store& store, const RecordKey& key, const std::string& token,
                   const Attempt& attempt, const ThrottlePolicy& policy, int64_t now,
                   PinCheck& check, std::string& error, bool forUser = false, bool hash = true);

// verifyAttempt is the batch of one. kNotFound for an unknown token (whose
// event is stored); kError means nothing was stored.
// With |forUser|, |token| names a user (BatchAttempt::forUser).
StoreStatus verifyAttempt(Store& store, const std::string& token, const Attempt& attempt,
                          const KeyRing& keys, const Clock& clock, const ThrottlePolicy& policy,
                          AttemptReport& report, std::string& error, bool forUser = false);

// resultName, reasonName and exportNameOf give the words the events table
// holds; reasonName gives "" for kNone.
const char* resultName(AttemptResult result);
const char* reasonName(AttemptReason reason);
const char* exportNameOf(ExportKind kind);
// eventExportName is the export word of |attempt|'s event: "enrol" for a
// confirmation, else exportNameOf.
const char* eventExportName(const Attempt& attempt);

}  // namespace quorvin::store
