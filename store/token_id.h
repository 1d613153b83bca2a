// The token-id rule, the one every part applies: the store to the rows it
// keeps, the service to a request's token, the tool to its arguments and
// the PAM module to the id it makes of a user name. An id is plain ASCII so
// that it is safe in a URL, a JSON string, a log line and a shell word.
#pragma once

#include <cstddef>
#include <string_view>

namespace quorvin {

inline constexpr std::size_t kMaxTokenIdLength = 128;

// kTokenIdRule says the rule in the words every message and help text uses.
inline constexpr char kTokenIdRule[] =
    "1 to 128 ASCII letters and digits, and . _ @ + : - after the first";

constexpr bool isTokenIdLetterOrDigit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// isValidTokenId tells whether |id| follows kTokenIdRule.
constexpr bool isValidTokenId(std::string_view id) {
  if (id.empty() || id.size() > kMaxTokenIdLength || !isTokenIdLetterOrDigit(id.front()))
    return false;
  for (const char c : id) {
    if (!isTokenIdLetterOrDigit(c) && c != '.' && c != '_' && c != '@' && c != '+' && c != ':' &&
        c != '-')
      return false;
  }
  return true;
}

}  // namespace quorvin
