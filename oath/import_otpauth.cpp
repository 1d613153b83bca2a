#include "oath/import_otpauth.h"

#include <uriparser/Uri.h>

#include <cctype>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "oath/import_text.h"
#include "oath/secret_codecs.h"
#include "store/token_id.h"

namespace quorvin::oath {
namespace {

constexpr char kFormat[] = "otpauth";

std::string rangeText(const UriTextRangeA& range) {
  if (range.first == nullptr || range.afterLast == nullptr) return {};
  return std::string(range.first, range.afterLast);
}

// Percent-decodes |text| in place; false for a NUL or a "+" left ambiguous.
bool percentDecoded(std::string& text) {
  text.push_back('\0');
  const char* end = uriUnescapeInPlaceExA(text.data(), URI_FALSE, URI_BR_DONT_TOUCH);
  text.resize(static_cast<std::size_t>(end - text.data()));
  return text.find('\0') == std::string::npos;
}

struct Uri {
  UriUriA uri;
  bool parsed = false;
  ~Uri() {
    if (parsed) uriFreeUriMembersA(&uri);
  }
};

struct Query {
  UriQueryListA* list = nullptr;
  ~Query() {
    if (list != nullptr) {
      for (UriQueryListA* item = list; item != nullptr; item = item->next) {
        if (item->value != nullptr) std::memset(const_cast<char*>(item->value), 0, std::strlen(item->value));
      }
      uriFreeQueryListA(list);
    }
  }
};

// Reads one URI into |token|; a refusal's reason otherwise.
std::string readUri(std::string_view line, ImportedToken& token) {
  std::string text(line);
  struct WipeOnExit {
    std::string& s;
    ~WipeOnExit() { wipeString(s); }
  } wipeText{text};
  Uri uri;
  const char* errorAt = nullptr;
  if (uriParseSingleUriExA(&uri.uri, text.data(), text.data() + text.size(), &errorAt) != URI_SUCCESS)
    return "not a URI";
  uri.parsed = true;
  std::string scheme = rangeText(uri.uri.scheme);
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "otpauth") return "not an otpauth:// URI";
  const std::string type = rangeText(uri.uri.hostText);
  if (type == "totp") token.kind = OathKind::kTotp;
  else if (type == "hotp") token.kind = OathKind::kHotp;
  else return "the type is not totp or hotp";
  if (uri.uri.pathHead == nullptr || uri.uri.pathHead->next != nullptr) return "the label is not one path segment";
  std::string label = rangeText(uri.uri.pathHead->text);
  if (!percentDecoded(label)) return "the label holds a NUL";
  std::string issuer;
  const std::size_t colon = label.find(':');
  std::string account = colon == std::string::npos ? label : label.substr(colon + 1);
  if (colon != std::string::npos) issuer = label.substr(0, colon);
  while (!account.empty() && account.front() == ' ') account.erase(0, 1);
  if (!isValidTokenId(account)) return std::string("the account is not a token id (") + kTokenIdRule + ")";
  token.tokenId = account;

  Query query;
  int count = 0;
  if (uri.uri.query.first == nullptr) return "no secret";
  if (uriDissectQueryMallocExA(&query.list, &count, uri.uri.query.first, uri.uri.query.afterLast, URI_FALSE,
                               URI_BR_DONT_TOUCH) != URI_SUCCESS)
    return "the query is not name=value pairs";
  std::map<std::string, std::string_view> seen;
  bool secret = false, counter = false;
  token.parameters = {OathAlgorithm::kSha1, 6, 30};
  for (UriQueryListA* item = query.list; item != nullptr; item = item->next) {
    const std::string name = item->key == nullptr ? "" : item->key;
    const std::string_view value = item->value == nullptr ? std::string_view() : std::string_view(item->value);
    const bool known = name == "secret" || name == "issuer" || name == "algorithm" || name == "digits" ||
                       name == "period" || name == "counter" || name == "image";
    if (!known) return "unknown parameter";
    if (!seen.emplace(name, value).second) return "parameter " + name + " appears twice";
    if (name == "secret") {
      const auto size = decodeBase32Secret(value, token.secret);
      if (!size || *size < kMinSecretSize)
        return "the secret is not " + std::to_string(kMinSecretSize) + " to " + std::to_string(kMaxSecretSize) +
               " bytes of Base32";
      token.secretSize = static_cast<uint8_t>(*size);
      secret = true;
    } else if (name == "issuer") {
      if (!issuer.empty() && issuer != value) return "the issuer parameter is not the label's issuer";
    } else if (name == "algorithm") {
      const auto algorithm = algorithmNamed(value);
      if (!algorithm || value.find('-') != std::string_view::npos) return "the algorithm is not SHA1, SHA256 or SHA512";
      token.parameters.algorithm = *algorithm;
    } else if (name == "digits") {
      if (value != "6" && value != "8") return "the digits are not 6 or 8";
      token.parameters.digits = value[0] - '0';
    } else if (name == "period") {
      const auto period = decimalOf(value);
      if (!period || !validPeriod(static_cast<int32_t>(*period > 100000 ? 0 : *period)))
        return "the period is not 1 to " + std::to_string(kMaxPeriod) + " seconds";
      token.parameters.period = static_cast<int32_t>(*period);
    } else if (name == "counter") {
      const auto value64 = decimalOf(value);
      if (!value64 || *value64 == UINT64_MAX) return "the counter is not a decimal number";
      token.counter = *value64;
      counter = true;
    }
  }
  if (!secret) return "no secret";
  if (token.kind == OathKind::kHotp && !counter) return "an hotp URI without a counter";
  if (token.kind == OathKind::kTotp && counter) return "a totp URI with a counter";
  if (token.kind == OathKind::kHotp && seen.count("period")) return "an hotp URI with a period";
  return {};
}

}  // namespace

ImportResult importOtpauth(std::string_view text) {
  ImportResult result;
  const std::vector<std::string_view> lines = linesOf(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.empty() || line[0] == '#') continue;
    ImportedToken token;
    const std::string why = readUri(line, token);
    if (!why.empty()) {
      result.refusals.push_back(lineLabel(kFormat, i) + why);
      continue;
    }
    result.tokens.push_back(std::move(token));
  }
  finishImport(result, kFormat);
  return result;
}

}  // namespace quorvin::oath
