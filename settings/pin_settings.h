// The PIN policy's settings (store/pin.h), read from the environment over the
// defaults: QUORVIN_PIN_MIN_LENGTH (4), QUORVIN_PIN_CHARACTERS ("digits" or
// "any"; digits) and QUORVIN_REQUIRE_PIN ("yes" or "no"; no). The tool's and
// the service's options, read after these, have the last word.
#pragma once

#include <string>

#include "store/pin.h"

namespace quorvin::settings {

// loadPinPolicy reads the policy's settings over the defaults.
bool loadPinPolicy(store::PinPolicy& policy, std::string& error);

// parsePinCharacters reads "digits" or "any" into |digitsOnly|.
bool parsePinCharacters(const std::string& text, bool& digitsOnly);

}  // namespace quorvin::settings
