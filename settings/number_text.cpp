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

bool parseClampedInteger(const std::string& text, int64_t min, int64_t max, int64_t& value) {
  const bool negative = !text.empty() && text[0] == '-';
  const std::size_t digitsAt = !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
  if (digitsAt == text.size()) return false;
  for (std::size_t i = digitsAt; i < text.size(); ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  int64_t parsed = 0;
  if (!parseInteger(text, INT64_MIN, INT64_MAX, parsed)) parsed = negative ? INT64_MIN : INT64_MAX;
  value = parsed < min ? min : parsed > max ? max : parsed;
  return true;
}

}  // namespace quorvin::settings
