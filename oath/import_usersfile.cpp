#include "oath/import_usersfile.h"

#include <time.h>

#include <cstring>
#include <map>
#include <string>

#include "oath/hotp.h"
#include "oath/import_text.h"
#include "oath/secret_codecs.h"
#include "oath/totp.h"
#include "src/primitives/secure.h"
#include "store/token_id.h"

namespace quorvin::oath {
namespace {

constexpr char kFormat[] = "oath-usersfile";
// How far from the step of the last time the last code is looked for: the
// widest window a users file's PAM stack is likely to have allowed.
constexpr int64_t kLastCodeSearch = 32;

struct Type {
  OathKind kind;
  int32_t period;
  int32_t digits;
};

// "HOTP", "HOTP/E", "HOTP/T30", each with "/6" or "/8".
std::optional<Type> typeOf(std::string_view text, std::string& why) {
  if (text.substr(0, 4) != "HOTP") {
    why = "the type is not HOTP, HOTP/E or HOTP/T<seconds>";
    return std::nullopt;
  }
  Type type{OathKind::kHotp, 30, 6};
  std::string_view rest = text.substr(4);
  if (rest.substr(0, 2) == "/E") {
    rest.remove_prefix(2);
  } else if (rest.substr(0, 2) == "/T") {
    rest.remove_prefix(2);
    const std::size_t end = rest.find('/');
    const auto period = decimalOf(rest.substr(0, end));
    if (!period || *period < 1 || *period > static_cast<uint64_t>(kMaxPeriod)) {
      why = "the time step is not 1 to " + std::to_string(kMaxPeriod) + " seconds";
      return std::nullopt;
    }
    type.kind = OathKind::kTotp;
    type.period = static_cast<int32_t>(*period);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  if (rest.empty()) return type;
  if (rest == "/6" || rest == "/8") {
    type.digits = rest[1] - '0';
    return type;
  }
  why = rest.size() == 2 && rest[0] == '/' && rest[1] >= '0' && rest[1] <= '9'
            ? "only 6 and 8 digits are taken"
            : "the type is not HOTP, HOTP/E or HOTP/T<seconds>, with /6 or /8";
  return std::nullopt;
}

// Seconds since the epoch of "YYYY-MM-DDTHH:MM:SS" and "L" or "Z".
std::optional<int64_t> timeOf(std::string_view text, int32_t localOffsetSeconds) {
  if (text.size() != 20 || (text[19] != 'L' && text[19] != 'Z')) return std::nullopt;
  const std::string copy(text.substr(0, 19));
  struct tm fields;
  std::memset(&fields, 0, sizeof fields);
  const char* end = strptime(copy.c_str(), "%Y-%m-%dT%H:%M:%S", &fields);
  if (end == nullptr || *end != '\0') return std::nullopt;
  const int64_t utc = static_cast<int64_t>(timegm(&fields));
  const int64_t seconds = text[19] == 'L' ? utc - localOffsetSeconds : utc;
  if (seconds < 0) return std::nullopt;
  return seconds;
}

// The step near |aroundStep| whose code is |code|, nothing when none is.
std::optional<int64_t> stepOfCode(const ImportedToken& token, std::string_view code, int64_t aroundStep) {
  std::optional<int64_t> found;
  for (int64_t step = aroundStep - kLastCodeSearch; step <= aroundStep + kLastCodeSearch; ++step) {
    if (step < 0) continue;
    char candidate[kCodeBufferSize];
    hotpCode(token.parameters.algorithm, token.parameters.digits, token.secret, token.secretSize,
             static_cast<uint64_t>(step), candidate);
    if (std::strlen(candidate) == code.size() && constantTimeEqual(candidate, code.data(), code.size()))
      found = step;
    secureWipe(candidate, sizeof candidate);
  }
  return found;
}

bool allDigits(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

ImportResult importUsersFile(std::string_view text, int32_t localOffsetSeconds) {
  ImportResult result;
  std::map<std::string, int> linesOfUser;
  const std::vector<std::string_view> lines = linesOf(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string label = lineLabel(kFormat, i);
    const std::vector<std::string_view> f = fieldsOf(lines[i]);
    if (f.empty() || f[0][0] == '#') continue;
    if (f.size() < 4 || f.size() == 6 || f.size() > 7) {
      result.refusals.push_back(label + "not TYPE USER PIN SECRET [COUNTER [LAST-CODE LAST-TIME]]");
      continue;
    }
    std::string why;
    const std::optional<Type> type = typeOf(f[0], why);
    if (!type) {
      result.refusals.push_back(label + why);
      continue;
    }
    if (!isValidTokenId(f[1])) {
      result.refusals.push_back(label + "the user name is not " + kTokenIdRule);
      continue;
    }
    ImportedToken token;
    token.kind = type->kind;
    token.parameters = {OathAlgorithm::kSha1, type->digits, type->period};
    token.user = std::string(f[1]);
    const int n = ++linesOfUser[*token.user];
    token.tokenId = n == 1 ? *token.user : *token.user + "." + std::to_string(n);
    if (!isValidTokenId(token.tokenId)) {
      result.refusals.push_back(label + "the token id of this line is longer than the token-id rule allows");
      continue;
    }
    if (f[2] != "-" && f[2] != "+") token.pin = std::string(f[2]);
    const auto size = decodeHexSecret(f[3], token.secret);
    if (!size || *size < kMinSecretSize) {
      result.refusals.push_back(label + "the secret is not " + std::to_string(kMinSecretSize) + " to " +
                                std::to_string(kMaxSecretSize) + " bytes of hexadecimal");
      continue;
    }
    token.secretSize = static_cast<uint8_t>(*size);
    std::optional<uint64_t> counter = f.size() >= 5 ? decimalOf(f[4]) : uint64_t{0};
    if (!counter || *counter == UINT64_MAX) {
      result.refusals.push_back(label + "the counter is not a decimal number");
      continue;
    }
    if (f.size() == 7) {
      std::optional<int64_t> when = timeOf(f[6], localOffsetSeconds);
      if (!when) {
        result.refusals.push_back(label + "the last time is not YYYY-MM-DDTHH:MM:SS with L or Z");
        continue;
      }
      if (!allDigits(f[5]) || f[5].size() != static_cast<std::size_t>(type->digits)) {
        result.refusals.push_back(label + "the last code is not " + std::to_string(type->digits) + " digits");
        continue;
      }
      if (type->kind == OathKind::kHotp) {
        // The file keeps the counter of the code last accepted.
        token.counter = *counter + 1;
      } else {
        const int64_t around = *when / type->period;
        const std::optional<int64_t> step = stepOfCode(token, f[5], around);
        // Where the code is not found the floor is the step of the time:
        // the code was of a step too far from it to come back in a window.
        token.lastStep = step && *step > around ? *step : around;
      }
    } else if (type->kind == OathKind::kHotp) {
      token.counter = *counter;
    }
    result.tokens.push_back(std::move(token));
  }
  finishImport(result, kFormat);
  return result;
}

}  // namespace quorvin::oath
