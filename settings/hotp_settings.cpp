#include "settings/hotp_settings.h"

#include "settings/environment.h"
#include "settings/number_text.h"
#include "store/token_kind.h"

namespace quorvin::settings {

bool loadHotpLookAhead(int32_t& lookAhead, std::string& error) {
  lookAhead = store::kDefaultHotpLookAhead;
  const char* text = settingValue(Setting::kHotpLookAhead);
  if (text == nullptr) return true;
  int64_t counters = 0;
  if (!parseInteger(text, 0, store::kLongestHotpLookAhead, counters)) {
    error = std::string(settingName(Setting::kHotpLookAhead)) + " wants a whole number from 0 to " +
            std::to_string(store::kLongestHotpLookAhead);
    return false;
  }
  lookAhead = static_cast<int32_t>(counters);
  return true;
}

}  // namespace quorvin::settings
