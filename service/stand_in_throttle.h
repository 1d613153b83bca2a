// Throttling for attempts at ids that keep no throttle state of their own: ids
// with no token, and disabled tokens. Their answers on the routes that face
// users must not tell them from a token whose holder mistyped: the same count
// of failures leads to the same refusal, with the same delays, as the store
// gives an existing token. The counts live in this process only, keyed by a
// salted digest of the id (no id is kept), at most kStandInIds of them, the
// least recently failed going first.
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

#include "store/throttle.h"

namespace quorvin::service {

inline constexpr std::size_t kStandInIds = 65536;

class StandInThrottle {
 public:
  StandInThrottle();  // draws the salt from the system's random source
  StandInThrottle(const StandInThrottle&) = delete;
  StandInThrottle& operator=(const StandInThrottle&) = delete;

  // attempt takes one attempt at |id| at |now| whose passcode has
  // |fingerprint|. Returns the seconds it is refused (then nothing is
  // counted), or 0 when it was counted as a failure.
  int64_t attempt(const store::ThrottlePolicy& policy, const std::string& id,
                  const std::string& fingerprint, int64_t now);

 private:
  std::string keyOf(const std::string& id) const;

  struct Entry {
    store::ThrottleState state;
    std::list<std::string>::iterator age;  // its place in recent
  };
  std::mutex mutex_;
  uint8_t salt_[32];
  std::unordered_map<std::string, Entry> entries_;
  std::list<std::string> recent_;  // keys, the latest failure first
};

}  // namespace quorvin::service
