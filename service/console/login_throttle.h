// The console's own count of failed logins, per account name typed, under
// the service's throttle policy: a failed login is counted once, whichever
// of name, password and passcode was wrong, and from the threshold on the
// console refuses logins under that name unverified until the back-off has
// passed (no passcode is spent meanwhile). A login clears the count. Names
// that exist and names that do not are counted alike. The counts live in
// this process, at most kThrottledNames of them, the least recently failed
// forgotten first; the token's own failures are the store's, as for any
// login.
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

#include "store/throttle.h"

namespace quorvin::service::console {

inline constexpr std::size_t kThrottledNames = 65536;

class LoginThrottle {
 public:
  explicit LoginThrottle(store::ThrottlePolicy policy) : policy_(policy) {}

  // refusedFor gives the seconds logins under |name| are still refused at
  // |now|; 0 when one may be tried.
  int64_t refusedFor(const std::string& name, int64_t now);
  // failed counts a failed login under |name| at |now|.
  void failed(const std::string& name, int64_t now);
  // succeeded clears |name|'s count.
  void succeeded(const std::string& name);

 private:
  struct Entry {
    store::ThrottleState state;
    std::list<std::string>::iterator age;
  };
  const store::ThrottlePolicy policy_;
  std::mutex mutex_;
  uint64_t failures_ = 0;  // makes every failure's fingerprint its own
  std::unordered_map<std::string, Entry> entries_;
  std::list<std::string> recent_;  // names, the latest failure first
};

}  // namespace quorvin::service::console
