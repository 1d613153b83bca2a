#include "pam/passcode_input.h"

#include <security/pam_ext.h>

#include <cstdlib>
#include <cstring>

namespace quorvin::pam {

InputStatus askPasscode(pam_handle_t* pamh, const std::string& prompt, PinText& pin,
                        PasscodeText& passcode) {
  char* response = nullptr;
  const int status = pam_prompt(pamh, PAM_PROMPT_ECHO_OFF, &response, "%s", prompt.c_str());
  if (status != PAM_SUCCESS || response == nullptr) {
    if (response != nullptr) {
      wipeMemory(response, strlen(response));
      free(response);
    }
    return InputStatus::kNone;
  }
  const bool got = splitTyped(response, pin, passcode);
  wipeMemory(response, strlen(response));
  free(response);
  return got ? InputStatus::kGot : InputStatus::kMalformed;
}

InputStatus stackedPasscode(pam_handle_t* pamh, PinText& pin, PasscodeText& passcode) {
  const void* item = nullptr;
  if (pam_get_item(pamh, PAM_AUTHTOK, &item) != PAM_SUCCESS || item == nullptr)
    return InputStatus::kNone;
  return splitTyped(static_cast<const char*>(item), pin, passcode) ? InputStatus::kGot
                                                                   : InputStatus::kMalformed;
}

}  // namespace quorvin::pam
