#include "settings/environment.h"

#include <cstdlib>

#include "src/api/record_key.h"

namespace quorvin::settings {
namespace {

struct SettingRow {
  Setting setting;
  const char* name;
  const char* oldName;  // read when |name| is unset, for one release
};

constexpr SettingRow kSettings[] = {
    {Setting::kStore, "QUORVIN_STORE", nullptr},
    {Setting::kRecordKeyFile, kRecordKeyFileVariable, nullptr},
    {Setting::kRecordKey, kRecordKeyVariable, nullptr},
    {Setting::kPreviousRecordKeyFile, "QUORVIN_PREVIOUS_RECORD_KEY_FILE", nullptr},
    {Setting::kThrottleFailures, "QUORVIN_THROTTLE_FAILURES", nullptr},
    {Setting::kThrottleFirstDelay, "QUORVIN_THROTTLE_FIRST_DELAY", nullptr},
    {Setting::kThrottleLongestDelay, "QUORVIN_THROTTLE_LONGEST_DELAY", nullptr},
    {Setting::kThrottleRepeatWindow, "QUORVIN_THROTTLE_REPEAT_WINDOW", nullptr},
    {Setting::kTestingClock, "QUORVIN_TESTING_CLOCK", "QUORVIN_TOOL_CLOCK"},
    {Setting::kSoftTokenUrl, "QUORVIN_SOFT_TOKEN_URL", nullptr},
    {Setting::kPinMinLength, "QUORVIN_PIN_MIN_LENGTH", nullptr},
    {Setting::kPinCharacters, "QUORVIN_PIN_CHARACTERS", nullptr},
    {Setting::kRequirePin, "QUORVIN_REQUIRE_PIN", nullptr},
    {Setting::kOathIssuer, "QUORVIN_OATH_ISSUER", nullptr},
    {Setting::kHotpLookAhead, "QUORVIN_HOTP_LOOK_AHEAD", nullptr},
};

const SettingRow& rowOf(Setting setting) {
  for (const SettingRow& row : kSettings)
    if (row.setting == setting) return row;
  return kSettings[0];  // unreachable: every Setting has its row
}

}  // namespace

const char* settingName(Setting setting) { return rowOf(setting).name; }

const char* settingValue(Setting setting) {
  const SettingRow& row = rowOf(setting);
  if (const char* value = secure_getenv(row.name); value != nullptr) return value;
  return row.oldName != nullptr ? secure_getenv(row.oldName) : nullptr;
}

std::vector<std::string> renamedSettingsInUse() {
  std::vector<std::string> warnings;
  for (const SettingRow& row : kSettings) {
    if (row.oldName == nullptr || secure_getenv(row.oldName) == nullptr) continue;
    warnings.push_back(std::string(row.oldName) + " is now " + row.name +
                       (secure_getenv(row.name) != nullptr ? " (set both: the old is ignored)"
                                                           : "; the old name goes in the next release"));
  }
  return warnings;
}

}  // namespace quorvin::settings
