#include "pam/outcome.h"

#include <security/_pam_types.h>

namespace quorvin::pam {

int pamCodeOf(Verdict verdict) {
  switch (verdict) {
    case Verdict::kAccepted: return PAM_SUCCESS;
    case Verdict::kRejected:
    case Verdict::kUnknown:
    case Verdict::kDamaged:
    case Verdict::kNextPasscode:  // a dialogue left unfinished logs nobody in
    case Verdict::kFailed:
      return PAM_AUTH_ERR;
    case Verdict::kRefused: return PAM_MAXTRIES;
    case Verdict::kModuleError: return PAM_SERVICE_ERR;
    case Verdict::kUnavailable: break;
  }
  return PAM_AUTHINFO_UNAVAIL;
}

int pamCodeOf(const ServiceAnswer& answer) {
  if (answer.verdict == Verdict::kRefused && answer.retryAfter < 0) return PAM_AUTH_ERR;
  return pamCodeOf(answer.verdict);
}

const char* verdictName(Verdict verdict) {
  switch (verdict) {
    case Verdict::kAccepted: return "accepted";
    case Verdict::kRejected: return "rejected";
    case Verdict::kRefused: return "refused";
    case Verdict::kUnknown: return "unknown";
    case Verdict::kDamaged: return "damaged";
    case Verdict::kNextPasscode: return "next_passcode";
    case Verdict::kFailed: return "failed";
    case Verdict::kModuleError: return "module error";
    case Verdict::kUnavailable: break;
  }
  return "unavailable";
}

std::string printableForLog(std::string_view text, size_t limit) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < text.size() && i < limit; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    }
  }
  if (text.size() > limit) out += "...";
  return out;
}

}  // namespace quorvin::pam
