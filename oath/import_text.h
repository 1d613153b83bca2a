// Line and field splitting shared by the importers of line-based files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvin::oath {

// The lines of |text|, without their "\n" (and a "\r" before it).
std::vector<std::string_view> linesOf(std::string_view text);

// The fields of |line| separated by spaces and tabs.
std::vector<std::string_view> fieldsOf(std::string_view line);

// A decimal number of 1 to 19 digits, no sign.
std::optional<uint64_t> decimalOf(std::string_view text);

// "line N: " for refusals.
std::string lineLabel(const char* format, std::size_t index);

}  // namespace quorvin::oath
