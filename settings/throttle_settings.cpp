#include "settings/throttle_settings.h"

#include <cstdlib>

#include "settings/number_text.h"

namespace quorvin::settings {

bool loadThrottlePolicy(store::ThrottlePolicy& policy, std::string& error) {
  policy = store::kDefaultThrottlePolicy;
  // No delay beyond a day: a longer one is a locked token, which unlock is for.
  constexpr int64_t kDay = 24 * 60 * 60;
  const struct {
    const char* name;
    int64_t* value;
    int64_t min, max;
  } settings[] = {
      {kThrottleFailuresVariable, &policy.threshold, 0, 1000000},
      {kThrottleFirstDelayVariable, &policy.firstDelay, 1, kDay},
      {kThrottleLongestDelayVariable, &policy.longestDelay, 1, kDay},
      {kThrottleRepeatVariable, &policy.repeatWindow, 0, kDay},
  };
  for (const auto& setting : settings) {
    const char* text = std::getenv(setting.name);
    if (text != nullptr && !parseInteger(text, setting.min, setting.max, *setting.value)) {
      error = std::string(setting.name) + " wants a whole number from " +
              std::to_string(setting.min) + " to " + std::to_string(setting.max);
      return false;
    }
  }
  return true;
}

std::string throttleWarning(const store::ThrottlePolicy& policy) {
  if (policy.threshold > 0) return "";
  return std::string(kThrottleFailuresVariable) +
         "=0 switches throttling off: failed attempts are never refused";
}

}  // namespace quorvin::settings
