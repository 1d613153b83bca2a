#include "settings/pin_settings.h"

#include "settings/environment.h"
#include "settings/number_text.h"

namespace quorvin::settings {

bool parsePinCharacters(const std::string& text, bool& digitsOnly) {
  if (text != "digits" && text != "any") return false;
  digitsOnly = text == "digits";
  return true;
}

bool loadPinPolicy(store::PinPolicy& policy, std::string& error) {
  policy = store::PinPolicy{};
  if (const char* text = settingValue(Setting::kPinMinLength); text != nullptr) {
    int64_t shortest = 0;
    if (!parseInteger(text, 1, static_cast<int64_t>(store::kPinLongest), shortest)) {
      error = std::string(settingName(Setting::kPinMinLength)) + " wants a whole number from 1 to " +
              std::to_string(store::kPinLongest);
      return false;
    }
    policy.shortest = static_cast<std::size_t>(shortest);
  }
  if (const char* text = settingValue(Setting::kPinCharacters);
      text != nullptr && !parsePinCharacters(text, policy.digitsOnly)) {
    error = std::string(settingName(Setting::kPinCharacters)) + " wants digits or any";
    return false;
  }
  if (const char* text = settingValue(Setting::kRequirePin); text != nullptr) {
    const std::string value = text;
    if (value != "yes" && value != "no") {
      error = std::string(settingName(Setting::kRequirePin)) + " wants yes or no";
      return false;
    }
    policy.required = value == "yes";
  }
  return true;
}

}  // namespace quorvin::settings
