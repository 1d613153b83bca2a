#include "service/stand_in_throttle.h"

#include <sys/random.h>

#include <cstring>

#include "src/primitives/sha256.h"

namespace quorvin::service {

StandInThrottle::StandInThrottle() {
  // Without the system's random source the salt stays zero: ids are still
  // not kept as such, only their digests are guessable.
  if (getrandom(salt_, sizeof salt_, 0) != static_cast<ssize_t>(sizeof salt_))
    std::memset(salt_, 0, sizeof salt_);
}

std::string StandInThrottle::keyOf(const std::string& id) const {
  Sha256Context context;
  sha256Init(context);
  sha256Update(context, salt_, sizeof salt_);
  sha256Update(context, reinterpret_cast<const uint8_t*>(id.data()), static_cast<uint32_t>(id.size()));
  uint8_t digest[kSha256DigestSize];
  sha256Final(context, digest);
  return std::string(reinterpret_cast<const char*>(digest), 16);
}

int64_t StandInThrottle::attempt(const store::ThrottlePolicy& policy, const std::string& id,
                                 const std::string& fingerprint, int64_t now) {
  const std::string key = keyOf(id);
  std::lock_guard lock(mutex_);
  auto found = entries_.find(key);
  if (found == entries_.end()) {
    if (entries_.size() >= kStandInIds) {
      entries_.erase(recent_.back());
      recent_.pop_back();
    }
    recent_.push_front(key);
    found = entries_.emplace(key, Entry{store::ThrottleState{0, 0, {}}, recent_.begin()}).first;
  }
  Entry& entry = found->second;
  if (const int64_t refused = store::secondsRefused(policy, entry.state, now); refused > 0)
    return refused;
  entry.state = store::stateAfterRejection(policy, entry.state, fingerprint, now);
  recent_.splice(recent_.begin(), recent_, entry.age);
  return 0;
}

}  // namespace quorvin::service
