// Where the passcode comes from: the PAM conversation, or the authentication
// token a module stacked above left behind.
#pragma once

#include <security/pam_modules.h>

#include <string>

#include "pam/passcode.h"

namespace quorvin::pam {

enum class InputStatus {
  kGot,        // |passcode| holds 8 digits, |pin| what came before them
  kMalformed,  // something came, but it does not end in 8 digits
  kNone,       // nothing to take (no stacked token, or the conversation failed)
};

// askPasscode prompts with |prompt| (echo off) and takes the answer, the PIN
// (if any) then the passcode (splitTyped), into |pin| and |passcode|; the
// conversation's copy is wiped and freed.
InputStatus askPasscode(pam_handle_t* pamh, const std::string& prompt, PinText& pin,
                        PasscodeText& passcode);

// stackedPasscode takes the PAM_AUTHTOK that a module above set, split the
// same way. PAM owns that copy and wipes it at pam_end.
InputStatus stackedPasscode(pam_handle_t* pamh, PinText& pin, PasscodeText& passcode);

}  // namespace quorvin::pam
