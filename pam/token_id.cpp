#include "pam/token_id.h"

namespace quorvin::pam {

bool isTokenTemplate(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    if (i + 1 == text.size() || (text[i + 1] != 'u' && text[i + 1] != '%')) return false;
    ++i;
  }
  return true;
}

bool expandTokenTemplate(std::string_view templ, std::string_view user, std::string& tokenId) {
  tokenId.clear();
  for (size_t i = 0; i < templ.size(); ++i) {
    // Past the longest id nothing can make the result valid again; stop
    // before a hostile user name makes the copy large.
    if (tokenId.size() > kMaxTokenIdLength) return false;
    if (templ[i] != '%' || i + 1 == templ.size()) {
      tokenId.push_back(templ[i]);
    } else if (templ[++i] == 'u') {
      tokenId.append(user.substr(0, kMaxTokenIdLength + 1));
    } else {
      tokenId.push_back(templ[i]);
    }
  }
  return isValidTokenId(tokenId);
}

}  // namespace quorvin::pam
