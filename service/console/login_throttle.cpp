#include "service/console/login_throttle.h"

namespace quorvin::service::console {

int64_t LoginThrottle::refusedFor(const std::string& name, int64_t now) {
  const std::lock_guard lock(mutex_);
  const auto it = entries_.find(name);
  return it == entries_.end() ? 0 : store::secondsRefused(policy_, it->second.state, now);
}

void LoginThrottle::failed(const std::string& name, int64_t now) {
  const std::lock_guard lock(mutex_);
  auto it = entries_.find(name);
  if (it == entries_.end()) {
    if (entries_.size() >= kThrottledNames) {
      entries_.erase(recent_.back());
      recent_.pop_back();
    }
    recent_.push_front(name);
    it = entries_.emplace(name, Entry{store::ThrottleState{0, 0, {}}, recent_.begin()}).first;
  } else {
    recent_.splice(recent_.begin(), recent_, it->second.age);
  }
  // Every failed login counts: none repeats another, whatever was typed.
  it->second.state = store::stateAfterRejection(policy_, it->second.state,
                                                "console " + std::to_string(++failures_), now);
}

void LoginThrottle::succeeded(const std::string& name) {
  const std::lock_guard lock(mutex_);
  const auto it = entries_.find(name);
  if (it == entries_.end()) return;
  recent_.erase(it->second.age);
  entries_.erase(it);
}

}  // namespace quorvin::service::console
