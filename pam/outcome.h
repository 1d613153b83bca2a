// The one place where what the service said becomes a PAM return code, and
// the names the log gives both.
#pragma once

#include <string>
#include <string_view>

#include "pam/service_call.h"

namespace quorvin::pam {

// pamCodeOf maps a verdict: accepted to PAM_SUCCESS; rejected, unknown and
// damaged, and a next-passcode dialogue left unfinished, to PAM_AUTH_ERR (a
// caller learns nothing about which tokens exist); a request the service
// refused or answered outside its contract (kFailed) to PAM_AUTH_ERR as
// well; refused to PAM_MAXTRIES; kModuleError to PAM_SERVICE_ERR; and only
// a service out of reach (kUnavailable) to PAM_AUTHINFO_UNAVAIL, the one
// code a stack may pass over: an error never reads as an acceptance, and a
// malformed request never as a service that is down.
int pamCodeOf(Verdict verdict);

// pamCodeOf maps an answer as its verdict does, but for a refusal without a
// delay (a disabled token), which is PAM_AUTH_ERR: PAM_MAXTRIES comes only
// from throttling, which reaches unknown ids and disabled tokens after the
// same failures as any token, so a login tells none of them apart.
int pamCodeOf(const ServiceAnswer& answer);

// verdictName is the service's word for |verdict| ("unavailable", "failed"
// and "module error" for the module's own three).
const char* verdictName(Verdict verdict);

// printableForLog returns |text| with every byte outside printable ASCII
// (and the backslash) written as \xHH, cut to |limit| bytes of input, so that
// a hostile user name cannot forge or split log lines.
std::string printableForLog(std::string_view text, size_t limit = 64);

}  // namespace quorvin::pam
