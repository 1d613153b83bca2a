// The token id sent to the service: the module's token= template with the
// PAM user put in, held to the same rule the tool and the service apply.
#pragma once

#include <string>
#include <string_view>

#include "store/token_id.h"

namespace quorvin::pam {

// isTokenTemplate tells whether |text| is a usable template: every '%' is
// "%u" (the user) or "%%" (a percent sign).
bool isTokenTemplate(std::string_view text);

// expandTokenTemplate writes into |tokenId| the template |templ| with |user|
// put in for each "%u". The user is inserted as it is, never read as a
// template itself. Returns false when the result breaks the token-id rule.
bool expandTokenTemplate(std::string_view templ, std::string_view user, std::string& tokenId);

}  // namespace quorvin::pam
