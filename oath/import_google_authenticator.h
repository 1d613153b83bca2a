// A google-authenticator file ("google-authenticator", ~/.google_authenticator):
// the Base32 secret on the first line, then option lines starting with '"'
// (TOTP_AUTH or HOTP_COUNTER N, WINDOW_SIZE N, STEP_SIZE N, DISALLOW_REUSE
// with the steps already used, RATE_LIMIT, TIME_SKEW), then the 8-digit
// scratch codes one a line.
#pragma once

#include <string_view>

#include "oath/imported_token.h"

namespace quorvin::oath {

// importGoogleAuthenticator reads the file of |user| (its token id and its
// user). The scratch codes become the user's backup codes; the steps listed
// after DISALLOW_REUSE give the step floor. The rate limit and the time
// skew are left to this system's own throttle and drift.
ImportResult importGoogleAuthenticator(std::string_view text, std::string_view user);

}  // namespace quorvin::oath
