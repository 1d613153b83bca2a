#include "oath/oath_parameters.h"

#include <cctype>
#include <string>

namespace quorvin::oath {

const char* algorithmName(OathAlgorithm algorithm) {
  switch (algorithm) {
    case OathAlgorithm::kSha1: return "sha1";
    case OathAlgorithm::kSha256: return "sha256";
    case OathAlgorithm::kSha512: return "sha512";
  }
  return "unknown";
}

std::optional<OathAlgorithm> algorithmNamed(std::string_view name) {
  std::string folded;
  for (const char c : name) {
    if (c == '-') continue;
    folded.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  if (folded == "sha1") return OathAlgorithm::kSha1;
  if (folded == "sha256") return OathAlgorithm::kSha256;
  if (folded == "sha512") return OathAlgorithm::kSha512;
  return std::nullopt;
}

const char* kindName(OathKind kind) {
  return kind == OathKind::kTotp ? "totp" : kind == OathKind::kHotp ? "hotp" : "unknown";
}

}  // namespace quorvin::oath
