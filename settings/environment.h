// Every environment setting that the tool and the service read, in one
// table, each read with secure_getenv: in a privileged host (a setuid
// program, a PAM stack under su) the caller's environment sets nothing. The
// library reads its own two key settings itself, by the same names.
#pragma once

#include <string>
#include <vector>

namespace quorvin::settings {

enum class Setting {
  kStore,             // QUORVIN_STORE: the token store's location
  kRecordKeyFile,     // QUORVIN_RECORD_KEY_FILE
  kRecordKey,         // QUORVIN_RECORD_KEY
  kPreviousRecordKeyFile,  // QUORVIN_PREVIOUS_RECORD_KEY_FILE: the key a rotation moves from
  kThrottleFailures,  // QUORVIN_THROTTLE_FAILURES ... the throttling policy
  kThrottleFirstDelay,
  kThrottleLongestDelay,
  kThrottleRepeatWindow,
  kTestingClock,  // QUORVIN_TESTING_CLOCK: a testing aid, in test builds only
  kSoftTokenUrl,  // QUORVIN_SOFT_TOKEN_URL: where enrolment links point
  kPinMinLength,   // QUORVIN_PIN_MIN_LENGTH: the PIN policy (pin_settings.h)
  kPinCharacters,  // QUORVIN_PIN_CHARACTERS: digits or any
  kRequirePin,     // QUORVIN_REQUIRE_PIN: yes, a token without a PIN cannot log in
  kOathIssuer,     // QUORVIN_OATH_ISSUER: the issuer standard apps show (default Quorvin)
  kHotpLookAhead,  // QUORVIN_HOTP_LOOK_AHEAD: counters an HOTP login takes past the next (10)
};

// settingName gives the variable's name.
const char* settingName(Setting setting);

// settingValue reads |setting| from the environment: null when unset. A
// setting renamed in this release is still read under its old name when the
// new one is unset (renamedSettingsInUse says so).
const char* settingValue(Setting setting);

// renamedSettingsInUse gives one warning for each setting read under its old
// name, for a program to print once at its start.
std::vector<std::string> renamedSettingsInUse();

}  // namespace quorvin::settings
