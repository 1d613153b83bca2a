// The throttling policy's settings, read from the environment over the
// defaults (see store/throttle.h); in seconds but the first, which counts
// failures.
#pragma once

#include <string>

#include "store/throttle.h"

namespace quorvin::settings {

// loadThrottlePolicy reads the policy's settings over the defaults.
bool loadThrottlePolicy(store::ThrottlePolicy& policy, std::string& error);

// throttleWarning returns what an operator must hear each time |policy| is in
// force, such as throttling switched off; empty when nothing.
std::string throttleWarning(const store::ThrottlePolicy& policy);

}  // namespace quorvin::settings
