#include "pam/passcode_input.h"

#include <security/pam_ext.h>

#include <cstdlib>
#include <cstring>

namespace quorvin::pam {

namespace {

// prompted asks with |prompt| (echo off) and lets |take| read the answer,
// whose copy is then wiped and freed.
template <typename Take>
InputStatus prompted(pam_handle_t* pamh, const std::string& prompt, Take take) {
  char* response = nullptr;
  const int status = pam_prompt(pamh, PAM_PROMPT_ECHO_OFF, &response, "%s", prompt.c_str());
  if (status != PAM_SUCCESS || response == nullptr) {
    if (response != nullptr) {
      wipeMemory(response, strlen(response));
      free(response);
    }
    return InputStatus::kNone;
  }
  const bool got = take(response);
  wipeMemory(response, strlen(response));
  free(response);
  return got ? InputStatus::kGot : InputStatus::kMalformed;
}

}  // namespace

InputStatus askTyped(pam_handle_t* pamh, const std::string& prompt, TypedText& typed) {
  return prompted(pamh, prompt, [&typed](const char* response) { return typed.assign(response); });
}

InputStatus stackedTyped(pam_handle_t* pamh, TypedText& typed) {
  const void* item = nullptr;
  if (pam_get_item(pamh, PAM_AUTHTOK, &item) != PAM_SUCCESS || item == nullptr)
    return InputStatus::kNone;
  return typed.assign(static_cast<const char*>(item)) ? InputStatus::kGot : InputStatus::kMalformed;
}

InputStatus askPasscode(pam_handle_t* pamh, const std::string& prompt, PinText& pin,
                        PasscodeText& passcode) {
  return prompted(pamh, prompt, [&pin, &passcode](const char* response) {
    return splitTyped(response, pin, passcode);
  });
}

InputStatus stackedPasscode(pam_handle_t* pamh, PinText& pin, PasscodeText& passcode) {
  const void* item = nullptr;
  if (pam_get_item(pamh, PAM_AUTHTOK, &item) != PAM_SUCCESS || item == nullptr)
    return InputStatus::kNone;
  return splitTyped(static_cast<const char*>(item), pin, passcode) ? InputStatus::kGot
                                                                   : InputStatus::kMalformed;
}

}  // namespace quorvin::pam
