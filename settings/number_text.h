// Whole numbers from the command line and the environment.
#pragma once

#include <cstdint>
#include <string>

namespace quorvin::settings {

// parseInteger reads a whole decimal number within [min, max].
bool parseInteger(const std::string& text, int64_t min, int64_t max, int64_t& value);

// parseClampedInteger reads a whole decimal number of any length and clamps it
// into [min, max]: for settings whose documentation says what larger and
// smaller values mean. Fails only on text that is not a whole number.
bool parseClampedInteger(const std::string& text, int64_t min, int64_t max, int64_t& value);

}  // namespace quorvin::settings
