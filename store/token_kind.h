// A kind of token: what the store's verification asks of the record a row
// holds. The coordinator (verification.cpp) and its steps know a token only
// through this table of functions, so another kind of record (an RFC 6238 or
// RFC 4226 secret, say) is one more TokenKind and a tokenKindOf rule, never
// a change to the steps. Quorvin's own sealed record is the first kind
// (quorvin_token_kind.cpp).
#pragma once

#include <cstdint>
#include <string>

#include "src/api/clock.h"
#include "src/api/verification_engine.h"
#include "src/api/verification_frame.h"
#include "src/record/record_cipher.h"
#include "store/resync_search.h"
#include "store/store.h"

namespace quorvin::store {

// How many counters past the next one an HOTP login takes (a setting:
// QUORVIN_HOTP_LOOK_AHEAD, `quorvin serve --hotp-look-ahead`): the codes a
// holder may have pressed away unused. Beyond it, the next-passcode
// dialogue.
inline constexpr int32_t kDefaultHotpLookAhead = 10;
inline constexpr int32_t kLongestHotpLookAhead = 100;

// What a kind's verifier said of one passcode: accepted or rejected by the
// record's own rules (the store then applies its floor, PIN and throttle), or
// a record it could not read, which nothing of the attempt may trust.
enum class KindAnswer { kAccepted, kRejected, kUnreadable };

struct KindVerdict {
  KindAnswer answer = KindAnswer::kUnreadable;
  // The record's drifts and its replay position after the passcode (the
  // token time step it matched), and why it was rejected.
  Verdict verdict{};
};

// The record a kind's verifier wrote for the row: the record with this
// attempt counted in it. Wiped when it goes, stored or not.
struct NewRecord {
  std::string text;
  NewRecord() = default;
  NewRecord(const NewRecord&) = delete;
  NewRecord& operator=(const NewRecord&) = delete;
  ~NewRecord();
};

// One passcode to verify against a row's record.
struct KindCall {
  const RecordKey& key;
  const Clock& clock;
  ExportKind kind;  // a login, or a resynchronisation (a wider search that moves the drift)
  const std::string& recordText;
  const char* passcode;  // NUL-terminated, any content
  bool hashed;
  int window;  // 0: the whole window of |kind|
  // A login's HOTP look-ahead (a resynchronisation searches further).
  int32_t hotpLookAhead = kDefaultHotpLookAhead;
};

// A way back after a clock fix (clock_fix.h): the lowest step s in
// [lowest, highest] and within the day a resynchronisation of the kind
// searches around the clock, s and s+1 both outside |spent|'s band, whose
// passcode is |first| and whose next step's is |next| (as typed, a group
// separator removed: the kind checks their shape, and a pair of another
// shape matches nothing).
//
// The next-passcode dialogue takes the pair in two halves: its first half
// asks with |next| null, for the lowest step s whose passcode is |first| (s
// and s+1 outside the band), and nothing is moved; its second half asks with
// |first| null and lowest == highest == s, the step its state vouches for,
// for |next| at s+1, and the record is moved as for a pair. Both null match
// nothing.
struct StepBackCall {
  const RecordKey& key;
  const Clock& clock;
  const std::string& recordText;
  const char* first;  // null: vouched for at |lowest| by a state
  const char* next;   // null: the first half's search, nothing moved
  int64_t lowest;
  int64_t highest;
  const ClockFix& spent;
};

// What a way back found: the step s (-1 for none) and the record's drift
// before, and after it is moved to an acceptance of s+1 at the clock.
struct StepBackFound {
  int64_t step = -1;
  int32_t driftBefore = 0;
  int32_t driftAfter = 0;
  // The record is of a kind of token with no clock to go back to (an HOTP
  // counter only moves on): refused by kind, nothing verified or counted.
  bool noWayBack = false;
};

struct TokenKind {
  // The kind's word, as `quorvin user` and --json show it.
  const char* name;
  // verify judges |call|'s passcode by the record's rules and writes the
  // record that counts it into |out| (accepted or rejected alike).
  KindVerdict (*verify)(const KindCall& call, NewRecord& out);
  // countRejection makes |recordText| count one rejection at |clock|, as a
  // rejected passcode would; false when the record does not open.
  bool (*countRejection)(const RecordKey& key, const Clock& clock, std::string& recordText);
  // searchDay looks for |search|'s passcode across the resynchronisation
  // window (the day) and writes what it found into |search|.
  void (*searchDay)(ResyncSearch& search, const Clock& clock);
  // payRefusal costs what a plain rejection of |passcode| costs, for
  // refusals that must not be told from one by their time; |recordText| may
  // be null (no such token).
  void (*payRefusal)(const RecordKey& key, const Clock& clock, const char* passcode, bool hashed,
                     const char* recordText);
  // opens says whether |recordText| opens under |key| (the key ring's
  // counts and a rotation's checks).
  bool (*opens)(const RecordKey& key, const std::string& recordText);
  // reseal seals |recordText| again under |to| (a rotation); false, the text
  // untouched, when it does not open under |from|.
  bool (*reseal)(const RecordKey& from, const RecordKey& to, int64_t clockSeconds,
                 std::string& recordText);
  // stepBack looks for |call|'s pair: kAccepted with the record moved to
  // s+1 in |out| (nothing written when |call.next| is null), kRejected when
  // no step matched, kUnreadable when the record does not open. Null for a
  // kind that has no way back: refused by kind.
  KindAnswer (*stepBack)(const StepBackCall& call, StepBackFound& found, NewRecord& out);
  // digits gives how many digits the codes of |recordText|'s token have,
  // which tells where a PIN typed in front of its passcode ends
  // (typed_passcode.h); 0 when the record does not open.
  int (*digits)(const RecordKey& key, const std::string& recordText);
};

// The Quorvin record sealed under the record key. Its payRefusal with no
// record is the stand-in every kind's refusal of an unknown id pays: the
// library's login verification once, against a record sealed under the
// current key from a random seed of this process's, the result thrown away,
// so that a refusal before any verification (an unknown id, a disabled,
// throttled or pending token) takes the time a plain rejection takes and
// tells no one which ids exist.
const TokenKind& quorvinTokenKind();

// tokenKindOf gives the kind of record |row| holds: the second kind's when
// its text starts with that kind's prefix, else Quorvin's.
const TokenKind& tokenKindOf(const TokenRow& row);

// useSecondTokenKind makes rows whose record text starts with |prefix| (a
// string literal) verified by |kind|: called once, in the main of a program
// that links that kind's code (the OATH tokens' need libcrypto, which the
// tool never loads). Until then such a row is unreadable to every step, so
// it is reported damaged and never accepted.
void useSecondTokenKind(const char* prefix, const TokenKind* kind);

}  // namespace quorvin::store
