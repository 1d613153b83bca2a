// The token id sent to the service: the module's token= template with the
// PAM user put in, held to the same rule the tool and the service apply.
#pragma once

#include <string>
#include <string_view>

namespace quorvin::pam {

inline constexpr size_t kMaxTokenIdLength = 128;

// isTokenTemplate tells whether |text| is a usable template: every '%' is
// "%u" (the user) or "%%" (a percent sign).
bool isTokenTemplate(std::string_view text);

// expandTokenTemplate writes into |tokenId| the template |templ| with |user|
// put in for each "%u". The user is inserted as it is, never read as a
// template itself. Returns false when the result breaks isTokenId.
bool expandTokenTemplate(std::string_view templ, std::string_view user, std::string& tokenId);

// isTokenId tells whether |id| is 1 to 128 letters, digits and ._@+:-,
// starting with a letter or a digit.
bool isTokenId(std::string_view id);

}  // namespace quorvin::pam
