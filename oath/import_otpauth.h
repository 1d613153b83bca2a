// otpauth:// URIs one a line ("otpauth"), as standard authenticator apps
// take them:
//
//   otpauth://totp/ISSUER:ACCOUNT?secret=BASE32&issuer=ISSUER&algorithm=SHA1&digits=6&period=30
//   otpauth://hotp/ACCOUNT?secret=BASE32&counter=N
//
// The account (the label after any "ISSUER:"), percent-decoded, is the token
// id. Blank lines and lines starting with '#' are skipped.
#pragma once

#include <string_view>

#include "oath/imported_token.h"

namespace quorvin::oath {

ImportResult importOtpauth(std::string_view text);

}  // namespace quorvin::oath
