// The token store: each token's record text beside the state the store adds
// (replay floor, disabled flag, failure count) and a keyed binding of the
// two, and a log of verification events, in SQLite or PostgreSQL.
//
// The binding: every row carries an HMAC-SHA-256, under a key derived from
// the record key, of its token id, its record text and its security columns
// (row_binding.h). A row is used only after its binding has been checked, so
// whoever can write the store but does not hold the record key can neither
// move a record to another token nor edit a record, its replay floor, its
// disabled flag or its failure count: such a row reads as damaged. Every
// writer checks the binding of the row it changes before it binds the new
// row, so a writer never blesses an edit.
//
// Verifications and their guarantees are in verification.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/api/clock.h"
#include "src/record/record_cipher.h"
#include "src/record/record_envelope.h"
#include "src/record/token_record.h"
#include "store/backend.h"
#include "store/origin.h"
#include "store/throttle.h"
#include "store/token_id.h"

namespace quorvin::store {

inline constexpr int kSchemaVersion = 11;

struct Store;
void closeStore(Store& store);

// An open store (or none yet): closed when it goes out of scope, or earlier by
// closeStore. Move-only, as it owns its connection.
struct Store {
  Connection connection;
  // Tokens whose records did not open under the key when this open upgraded
  // the store: they got no binding and are never verified until reissued.
  std::vector<std::string> leftUnbound;
  // This open made a new, empty store (the first command on a new location).
  bool created = false;

  Store() = default;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  Store(Store&& other) noexcept
      : connection(std::exchange(other.connection, Connection{})),
        leftUnbound(std::move(other.leftUnbound)),
        created(other.created) {}
  Store& operator=(Store&& other) noexcept {
    if (this != &other) {
      closeStore(*this);
      connection = std::exchange(other.connection, Connection{});
      leftUnbound = std::move(other.leftUnbound);
      created = other.created;
    }
    return *this;
  }
  ~Store() { closeStore(*this); }
};

enum class StoreStatus {
  kOk,
  kNotFound,  // no such token
  kExists,    // the token exists already
  kDamaged,   // the row's binding is missing or wrong, or its record does not open
  kWrongKey,  // the store's records do not open under the key given
  kError,
};

// openStore connects to |location| for |access|. Upgrading a store that holds
// tokens to this schema binds its rows, so it needs the record |key|; without
// one (null) the upgrade is refused and the store left as it was. Rows whose
// records do not open under |key| are upgraded without a binding and listed
// in |store.leftUnbound|.
bool openStore(const std::string& location, StoreAccess access, const RecordKey* key, Store& store,
               std::string& error, const ConnectionOptions& options = {});

// setLockWait sets how long |store|'s statements wait for another process's
// lock (a PostgreSQL row, the SQLite file) before they fail; a fresh
// connection waits kLockWaitMilliseconds.
bool setLockWait(Store& store, std::chrono::milliseconds wait, std::string& error);

// schemaVersion reads the version of the store's schema.
bool schemaVersion(Store& store, int& version, std::string& error);

// A token's enrolment: handed out but not yet shown to work (pending), or
// confirmed by its holder's first valid passcode. Zero times mean "none":
// a token issued or imported without enrolment has neither.
struct Enrolment {
  int64_t expires = 0;      // pending until then (epoch seconds); 0: not pending
  int64_t confirmedAt = 0;  // when its holder confirmed it; 0: never

  bool pending() const { return expires != 0; }
};

// A token's PIN as the store keeps it: its Argon2id hash (store/pin.h), empty
// for none, and when it was last set or cleared (0: never).
struct TokenPin {
  std::string hash;
  int64_t changedAt = 0;

  bool set() const { return !hash.empty(); }
};

// What the store keeps for a way back after a resynchronisation whose clock
// was then corrected (clock_fix.h); zeros: none.
struct ClockFix {
  int64_t jumpFloor = 0;  // the floor the last resynchronisation moved from
  int64_t jumpStep = 0;   // the first step it revealed; 0: none recorded
  int64_t spentFrom = 0;  // a band of steps spent while a clock was ahead,
  int64_t spentTo = 0;    // refused even above the floor; spentTo 0: none
};

// The state the store keeps beside a record.
struct TokenState {
  // The token time step of the last accepted passcode (lastMatchTime / 60 +
  // drift of the record that acceptance stored): a passcode is accepted only
  // beyond it, whatever record text the row holds.
  int64_t replayFloor;
  bool disabled;  // refused without verifying
  ThrottleState throttle;
  // A pending token refuses every login; only its confirmation is verified.
  Enrolment enrolment{};
  TokenPin pin{};
  // Which life of the token id this row is (generation.h): given by the
  // store to every new and replaced token, 0 for rows from before there were
  // generations.
  int64_t generation = 0;
  ClockFix clock{};
  // The user the token belongs to (a login name, the token-id rule); empty:
  // none, the token is its own user. Bound into the row's binding, so only a
  // writer with the key moves a token to another user, adds or removes one.
  std::string owner{};
  // What the help desk calls the token ("Alice's phone"): shown and searched,
  // not bound, for it decides nothing.
  std::string label{};
};

// initialState is the state of a token whose record is |record|, as issue and
// import start it: the floor at the record's own replay position.
TokenState initialState(const TokenRecord& record);

struct TokenRow {
  std::string token;
  std::string recordText;
  TokenState state;
  std::string binding;  // lowercase hexadecimal; empty when the row has none
};

// A record opened from its text; whoever holds one wipes it (ScopedWipe).
struct OpenedRecord {
  uint8_t plaintext[kRecordPlaintextSize];
  TokenRecord record;
};

// openRecordText opens a record text as the store holds it. A text that is not
// exactly one record text long is damaged: openRecord would read past a short one.
bool openRecordText(const RecordKey& key, std::string_view text, OpenedRecord& opened);

// readToken reads |token|'s row as it is, binding unchecked: for listings.
StoreStatus readToken(Store& store, const std::string& token, TokenRow& row, std::string& error);

// readBoundRecord reads |token|'s row, checks its binding and opens its record
// under |key|; kDamaged when either fails.
StoreStatus readBoundRecord(Store& store, const RecordKey& key, const std::string& token,
                            TokenRow& row, OpenedRecord& opened, std::string& error);

struct TokenEntry {
  std::string token;
  std::string recordText;
  TokenState state;
};

// insertTokens adds all of |entries|, bound under |key|, in one transaction,
// or none of them, each with a new generation (generation.h) above every one
// the store has handed out and not below its entry's own (an import carries
// the exported row's): kExists (its index in |existing|) when one exists already,
// kDamaged (index as well) for a record text that is not canonical
// (export_line.h), kWrongKey when the records already in the store open
// neither under |key| nor under |previous|, the previous key of a rotation
// (null when none runs), whose records the rotation moves to |key|.
struct UserRow;  // store/user_row.h

// With |users|, their rows are inserted in the same transaction; a user
// already in the store is kExists with |existing| entries.size() + its index.
StoreStatus insertTokens(Store& store, const RecordKey& key, const std::vector<TokenEntry>& entries,
                         std::size_t& existing, std::string& error,
                         const RecordKey* previous = nullptr,
                         const std::vector<UserRow>* users = nullptr);

// replaceToken gives an existing token the new |recordText| (a new seed) and
// the initial state of that record with |enrolment|, keeping its disabled
// flag, in one transaction; the row takes a new generation, so a reader that
// remembers the old one tells the new token from an older copy. kWrongKey as for insertTokens.
StoreStatus replaceToken(Store& store, const RecordKey& key, const std::string& token,
                         const std::string& recordText, std::string& error,
                         const Enrolment& enrolment = {}, const RecordKey* previous = nullptr);

// listTokens reads every row, ordered by id, bindings unchecked.
bool listTokens(Store& store, std::vector<TokenRow>& rows, std::string& error);

// lastAcceptances reads, for every token with an acceptance (or the
// confirmation of its enrolment, whose passcode moved the floor as a login's
// does) in the event log, the time of its latest one: the clock reading that the acceptance also
// wrote into the record, read without the key. Tokens without one (never
// accepted, or their events pruned) are absent.
bool lastAcceptances(Store& store, std::map<std::string, int64_t>& times, std::string& error);

// deleteToken removes a token; its events stay.
StoreStatus deleteToken(Store& store, const std::string& token, std::string& error);

// setDisabled sets a token's disabled flag after checking its binding.
StoreStatus setDisabled(Store& store, const RecordKey& key, const std::string& token, bool disabled,
                        std::string& error);

// unlockToken clears a token's failure count after checking its binding;
// |cleared| is what it was.
// setOwner makes |owner| (empty: none, the token its own user) the token's
// user; setLabel gives it |label|. Both keep the row bound under |key|.
StoreStatus setOwner(Store& store, const RecordKey& key, const std::string& token,
                     const std::string& owner, std::string& error);
StoreStatus setLabel(Store& store, const RecordKey& key, const std::string& token,
                     const std::string& label, std::string& error);

// userTokens reads |user|'s tokens in token-id order: those it owns, and the
// token of its name when that one has no owner (a token of no user is its
// own). A row's owner is believed only once its binding is checked.
bool userTokens(Store& store, const std::string& user, std::vector<TokenRow>& rows,
                std::string& error);

StoreStatus unlockToken(Store& store, const RecordKey& key, const std::string& token,
                        int64_t& cleared, std::string& error);

// setPin gives |token| the PIN whose hash is |hash| (store/pin.h), changed at
// |now|, after checking its binding.
StoreStatus setPin(Store& store, const RecordKey& key, const std::string& token,
                   const std::string& hash, int64_t now, std::string& error);

// clearPin removes |token|'s PIN, if any, after checking its binding;
// |hadPin| says whether it had one.
StoreStatus clearPin(Store& store, const RecordKey& key, const std::string& token, int64_t now,
                     bool& hadPin, std::string& error);

struct RekeyReport {
  int64_t resealed;
  int64_t alreadyUnder;  // rows bound and sealed under the new key already
  // Rows left as they were: records that open under no key of the ring, or
  // rows whose binding fails.
  std::vector<std::string> untouched;
  // Users' rows bound again under the new key; the users whose backup codes
  // were dropped (their digests are keyed by the old key: a new set is
  // made with backup-codes); users' rows bound under no key of the ring.
  int64_t usersRebound = 0;
  std::vector<std::string> backupCodesDropped{};
  std::vector<std::string> usersUntouched{};
};

struct KeyRing;  // store/key_ring.h

// rekeyStore reseals, in one transaction, every record whose row is bound and
// opens under a key of |from| under |to| and binds it under |to|; rows under
// |to| already are counted and left; the others stay as they are and are
// listed.
bool rekeyStore(Store& store, const KeyRing& from, const RecordKey& to, const Clock& clock,
                RekeyReport& report, std::string& error);

// Who did what in the console: the account, its role, the action and its
// target ("token alice", "account bob"). Empty in every other event.
struct ConsoleAction {
  std::string account;
  std::string role;
  std::string action;
  std::string target;
};

struct Event {
  int64_t time;
  std::string token;
  std::string exportName;  // "athn" or "sync"
  std::string result;      // resultName: "accepted", "rejected", ...
  std::string reason;      // reasonName, or empty (accepted, and events before reasons)
  std::optional<int32_t> driftBefore;
  std::optional<int32_t> driftAfter;
  Origin origin;  // as stored: escaped and bounded (origin.h); empty fields were not told
  // A console action's (export "console", console_audit.h); empty for others.
  ConsoleAction console{};
  std::string user{};  // a login for a user (or naming a token it owns): the user
};

// Which events readEvents reads.
struct EventFilter {
  std::string token;        // only this token's, or this user's; empty: every token's
  // Only attempts that did not pass: every result but "accepted" and "confirmed".
  bool failedOnly = false;
  int64_t since = 0;        // only events at or after this time (epoch seconds); 0: all
  int64_t limit = 100;      // the last this many of those
  bool consoleOnly = false;  // only console actions (the audit)
};

// readEvents reads the last |filter.limit| events that |filter| selects,
// oldest first.
bool readEvents(Store& store, const EventFilter& filter, std::vector<Event>& events,
                std::string& error);

// pruneEvents deletes the events older than |before| (seconds), at most
// |batch| rows per transaction so that verifications never wait long;
// |deleted| counts them.
bool pruneEvents(Store& store, int64_t before, int64_t batch, int64_t& deleted, std::string& error);

}  // namespace quorvin::store
