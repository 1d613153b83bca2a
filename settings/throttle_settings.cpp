#include "settings/throttle_settings.h"

#include "settings/environment.h"
#include "settings/number_text.h"

namespace quorvin::settings {

bool loadThrottlePolicy(store::ThrottlePolicy& policy, std::string& error) {
  policy = store::kDefaultThrottlePolicy;
  // No delay beyond a day: a longer one is a locked token, which unlock is for.
  constexpr int64_t kDay = 24 * 60 * 60;
  const struct {
    Setting setting;
    int64_t* value;
    int64_t min, max;
  } settings[] = {
      {Setting::kThrottleFailures, &policy.threshold, 0, 1000000},
      {Setting::kThrottleFirstDelay, &policy.firstDelay, 1, kDay},
      {Setting::kThrottleLongestDelay, &policy.longestDelay, 1, kDay},
      {Setting::kThrottleRepeatWindow, &policy.repeatWindow, 0, kDay},
  };
  for (const auto& setting : settings) {
    const char* text = settingValue(setting.setting);
    if (text != nullptr && !parseInteger(text, setting.min, setting.max, *setting.value)) {
      error = std::string(settingName(setting.setting)) + " wants a whole number from " +
              std::to_string(setting.min) + " to " + std::to_string(setting.max);
      return false;
    }
  }
  return true;
}

std::string throttleWarning(const store::ThrottlePolicy& policy) {
  if (policy.threshold > 0) return "";
  return std::string(settingName(Setting::kThrottleFailures)) +
         "=0 switches throttling off: failed attempts are never refused";
}

}  // namespace quorvin::settings
