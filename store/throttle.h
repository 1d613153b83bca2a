// Brute-force protection, kept by the store because the records' counters
// are sealed and the library keeps no state. Consecutive failures of a token
// are counted; from the threshold on, attempts are refused unverified until a
// back-off delay after the last failure has passed, a delay that doubles with
// each further failure. An acceptance clears the count. Times are seconds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "src/record/record_cipher.h"

namespace quorvin::store {

struct ThrottlePolicy {
  int64_t threshold;     // failures before attempts are refused; 0 never refuses
  int64_t firstDelay;    // the delay at the threshold
  int64_t longestDelay;  // the cap of the doubling
  int64_t repeatWindow;  // the same wrong attempt within this is not counted again
};

inline constexpr ThrottlePolicy kDefaultThrottlePolicy{5, 1, 15 * 60, 60};

struct ThrottleState {
  int64_t failures;
  int64_t lastFailure;    // when the last counted failure happened
  std::string lastWrong;  // fingerprint of that failure's attempt; empty: none to repeat
};

// backOffDelay returns the delay that |failures| impose: 0 below the
// threshold, then firstDelay doubled once per further failure, capped.
int64_t backOffDelay(const ThrottlePolicy& policy, int64_t failures);

// secondsRefused returns how long attempts at |now| are still refused: 0 when
// an attempt may be verified. The release comes exactly at lastFailure + delay.
int64_t secondsRefused(const ThrottlePolicy& policy, const ThrottleState& state, int64_t now);

// stateAfterRejection counts a rejected attempt with |fingerprint| at
// |now|, unless it repeats the last counted one within the repeat window. An
// empty |fingerprint| is counted every time, and no later attempt repeats it.
ThrottleState stateAfterRejection(const ThrottlePolicy& policy, const ThrottleState& state,
                                  const std::string& fingerprint, int64_t now);

// The next-passcode dialogue's search of the day (2,883 candidates) helps a
// holder only on a token's first wrong attempt since its last acceptance or
// since the throttle was last reset (an unlock): a drifted token's very first
// login. Never on a throttled token's (refused before), never on the same
// attempt again (not counted, not searched). A first attempt that the
// service's budget of searches left unsearched keeps the search owed, marked
// in |lastWrong|, so that the holder's next attempt is searched instead.
bool daySearchMayHelp(const ThrottleState& state);

// markDaySearchOwed marks |state|'s last counted failure as one whose search
// the budget left undone (|owed|), or clears the mark once one has run.
void markDaySearchOwed(ThrottleState& state, bool owed);

// The hexadecimal digits of a fingerprint (HMAC-SHA-256).
inline constexpr std::size_t kFingerprintDigits = 64;

// readsAsLastWrong tells whether |text| is what |lastWrong| may hold: a
// fingerprint, perhaps marked as owing its day search.
bool readsAsLastWrong(std::string_view text);

// wrongPasscodeFingerprint returns a keyed digest (HMAC-SHA-256 under a key
// derived from the record key and the token) of a whole attempt: its
// passcode, hashed first when it is plain so that both forms of one guess
// agree, and |pin|, what tells its PIN apart (empty when no PIN was in play).
// Only the exact repeat of an attempt, the same passcode with the same PIN,
// gives the same digest: a repeat tells a guesser nothing the first answer
// did not, while every other PIN with the same passcode is a new guess and
// counted as one. For a token's row |pin| is the typed PIN's Argon2id hash
// under the row's salt (pin.h, PinCheckResult::typed), so that the stored
// digest is no cheaper to search for the PIN than the row's own hash; where
// the digest never leaves this process's memory (the stand-in throttle), the
// PIN itself. Without the record key it tells nothing about the attempt;
// neither the passcode nor the PIN is ever kept.
std::string wrongPasscodeFingerprint(const RecordKey& key, const std::string& token,
                                     const char* passcode, bool hashed,
                                     std::string_view pin = {});

}  // namespace quorvin::store
