#include "oath/import_google_authenticator.h"

#include <set>
#include <string>

#include "oath/import_text.h"
#include "oath/secret_codecs.h"
#include "store/token_id.h"

namespace quorvin::oath {
namespace {

constexpr char kFormat[] = "google-authenticator";

bool eightDigits(std::string_view text) {
  if (text.size() != 8) return false;
  for (const char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// A name of capitals and underscores, safe to repeat in a refusal.
bool optionName(std::string_view text) {
  if (text.empty() || text.size() > 32) return false;
  for (const char c : text)
    if (!((c >= 'A' && c <= 'Z') || c == '_')) return false;
  return true;
}

}  // namespace

ImportResult importGoogleAuthenticator(std::string_view text, std::string_view user) {
  ImportResult result;
  if (!isValidTokenId(user)) {
    result.refusals.push_back(std::string(kFormat) + ": the user is not " + kTokenIdRule);
    return result;
  }
  ImportedToken token;
  token.tokenId = std::string(user);
  token.user = std::string(user);
  token.parameters = {OathAlgorithm::kSha1, 6, 30};
  bool totp = false, hotp = false, secretSeen = false;
  std::set<std::string> options;
  // Views into the caller's text, which the caller wipes.
  std::set<std::string_view> codes;
  const std::vector<std::string_view> lines = linesOf(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string label = lineLabel(kFormat, i);
    const std::string_view line = lines[i];
    if (!secretSeen) {
      secretSeen = true;
      const auto size = decodeBase32Secret(line, token.secret);
      if (!size || *size < kMinSecretSize) {
        result.refusals.push_back(label + "the secret is not " + std::to_string(kMinSecretSize) + " to " +
                                  std::to_string(kMaxSecretSize) + " bytes of Base32");
        continue;
      }
      token.secretSize = static_cast<uint8_t>(*size);
      continue;
    }
    if (line.empty()) continue;
    if (line[0] == '"') {
      const std::vector<std::string_view> f = fieldsOf(line.substr(1));
      if (f.empty() || !optionName(f[0])) {
        result.refusals.push_back(label + "not an option line");
        continue;
      }
      const std::string name(f[0]);
      if (!options.insert(name).second) {
        result.refusals.push_back(label + name + " appears twice");
        continue;
      }
      const auto number = [&](std::size_t at) { return f.size() > at ? decimalOf(f[at]) : std::nullopt; };
      if (name == "TOTP_AUTH" && f.size() == 1) {
        totp = true;
      } else if (name == "HOTP_COUNTER" && f.size() == 2 && number(1) && *number(1) < UINT64_MAX) {
        hotp = true;
        token.counter = *number(1);
      } else if (name == "WINDOW_SIZE" && f.size() == 2 && number(1) && *number(1) >= 1 && *number(1) <= 21) {
        token.window = static_cast<int32_t>(*number(1));
      } else if (name == "STEP_SIZE" && f.size() == 2 && number(1) && *number(1) >= 1 &&
                 *number(1) <= static_cast<uint64_t>(kMaxPeriod)) {
        token.parameters.period = static_cast<int32_t>(*number(1));
      } else if (name == "DISALLOW_REUSE") {
        token.disallowReuse = true;
        bool steps = true;
        for (std::size_t at = 1; at < f.size(); ++at) {
          const auto step = number(at);
          if (!step || *step > static_cast<uint64_t>(INT64_MAX)) steps = false;
          else if (static_cast<int64_t>(*step) > token.lastStep) token.lastStep = static_cast<int64_t>(*step);
        }
        if (!steps) result.refusals.push_back(label + "DISALLOW_REUSE lists something other than steps");
      } else if (name == "RATE_LIMIT" || name == "TIME_SKEW" || name == "RESETTING_TIME_SKEW") {
        bool numbers = f.size() >= 2;
        for (std::size_t at = 1; at < f.size(); ++at) {
          std::string_view v = f[at];
          if (name != "RATE_LIMIT" && !v.empty() && (v[0] == '-' || v[0] == '+')) v.remove_prefix(1);
          numbers = numbers && decimalOf(v).has_value();
        }
        if (!numbers) result.refusals.push_back(label + name + " takes numbers");
      } else {
        result.refusals.push_back(label + (name == "TOTP_AUTH" || name == "HOTP_COUNTER" || name == "WINDOW_SIZE" ||
                                                   name == "STEP_SIZE"
                                               ? name + " has a value out of its range"
                                               : "unknown option " + name));
      }
      continue;
    }
    if (!eightDigits(line)) {
      result.refusals.push_back(label + "a scratch code is 8 digits");
      continue;
    }
    if (!codes.insert(line).second) {
      result.refusals.push_back(label + "this scratch code appears twice");
      continue;
    }
    token.backupCodes.emplace_back(line);
  }
  if (!secretSeen) result.refusals.push_back(std::string(kFormat) + ": the file is empty");
  if (totp == hotp && secretSeen)
    result.refusals.push_back(std::string(kFormat) + ": the file has " +
                              (totp ? "both TOTP_AUTH and HOTP_COUNTER" : "neither TOTP_AUTH nor HOTP_COUNTER"));
  if (hotp) {
    token.kind = OathKind::kHotp;
    token.lastStep = kNoStep;
  } else {
    token.kind = OathKind::kTotp;
  }
  if (result.refusals.empty()) result.tokens.push_back(std::move(token));
  finishImport(result, kFormat);
  return result;
}

}  // namespace quorvin::oath
