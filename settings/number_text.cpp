#include "settings/number_text.h"

#include <charconv>

namespace quorvin::settings {

bool parseInteger(const std::string& text, int64_t min, int64_t max, int64_t& value) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  if (begin != end && *begin == '+') ++begin;
  int64_t parsed = 0;
  const auto [ptr, ec] = std::from_chars(begin, end, parsed);
  if (begin == end || ec != std::errc() || ptr != end || parsed < min || parsed > max) return false;
  value = parsed;
  return true;
}

}  // namespace quorvin::settings
