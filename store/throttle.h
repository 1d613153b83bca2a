// Brute-force protection, kept by the store because the records' counters
// are sealed and the library keeps no state. Consecutive failures of a token
// are counted; from the threshold on, attempts are refused unverified until a
// back-off delay after the last failure has passed, a delay that doubles with
// each further failure. An acceptance clears the count. Times are seconds.
#pragma once

#include <cstdint>
#include <string>

#include "src/record/record_cipher.h"

namespace quorvin::store {

struct ThrottlePolicy {
  int64_t threshold;     // failures before attempts are refused; 0 never refuses
  int64_t firstDelay;    // the delay at the threshold
  int64_t longestDelay;  // the cap of the doubling
  int64_t repeatWindow;  // the same wrong passcode within this is not counted again
};

inline constexpr ThrottlePolicy kDefaultThrottlePolicy{5, 1, 15 * 60, 60};

struct ThrottleState {
  int64_t failures;
  int64_t lastFailure;    // when the last counted failure happened
  std::string lastWrong;  // fingerprint of the passcode of that failure
};

// backOffDelay returns the delay that |failures| impose: 0 below the
// threshold, then firstDelay doubled once per further failure, capped.
int64_t backOffDelay(const ThrottlePolicy& policy, int64_t failures);

// secondsRefused returns how long attempts at |now| are still refused: 0 when
// an attempt may be verified. The release comes exactly at lastFailure + delay.
int64_t secondsRefused(const ThrottlePolicy& policy, const ThrottleState& state, int64_t now);

// stateAfterRejection counts a rejected passcode with |fingerprint| at |now|,
// unless it repeats the last counted one within the repeat window.
ThrottleState stateAfterRejection(const ThrottlePolicy& policy, const ThrottleState& state,
                                  const std::string& fingerprint, int64_t now);

// wrongPasscodeFingerprint returns a keyed digest (HMAC-SHA-256 under a key
// derived from the record key and the token) of the passcode, hashed first
// when it is plain so that both forms of one guess agree. Without the record
// key it tells nothing about the passcode; the passcode itself is never kept.
std::string wrongPasscodeFingerprint(const RecordKey& key, const std::string& token,
                                     const char* passcode, bool hashed);

}  // namespace quorvin::store
