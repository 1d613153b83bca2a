// Where the passcode comes from: the PAM conversation, or the authentication
// token a module stacked above left behind.
#pragma once

#include <security/pam_modules.h>

#include <string>

#include "pam/passcode.h"

namespace quorvin::pam {

enum class InputStatus {
  kGot,        // the passcode (and PIN) or the typed text taken
  kMalformed,  // something came, but it does not end in a passcode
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

// askTyped and stackedTyped take the answer, or the stacked token, whole
// (TypedText), for the service to split.
InputStatus askTyped(pam_handle_t* pamh, const std::string& prompt, TypedText& typed);
InputStatus stackedTyped(pam_handle_t* pamh, TypedText& typed);

}  // namespace quorvin::pam
