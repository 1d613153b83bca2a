// Runs several authentications in one process through the real PAM library,
// each on a handle of its own (pam_start, pam_authenticate, pam_end), the way
// a long-lived daemon does, and prints each PAM result code on a line. Run
// under pam_wrapper, valgrind or a sanitizer, it shows what the module leaves
// behind across calls.
//
//   pam_auth_loop [SERVICE USER PASSCODE]...
#include <security/pam_appl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Answers every prompt with the passcode in |appdata|.
int answerWithPasscode(int count, const struct pam_message** messages, struct pam_response** responses,
                       void* appdata) {
  auto* replies = static_cast<pam_response*>(calloc(static_cast<size_t>(count), sizeof(pam_response)));
  if (replies == nullptr) return PAM_BUF_ERR;
  for (int i = 0; i < count; ++i) {
    const int style = messages[i]->msg_style;
    if (style == PAM_PROMPT_ECHO_OFF || style == PAM_PROMPT_ECHO_ON)
      replies[i].resp = strdup(static_cast<const char*>(appdata));
  }
  *responses = replies;
  return PAM_SUCCESS;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || (argc - 1) % 3 != 0) {
    std::fprintf(stderr, "usage: pam_auth_loop [SERVICE USER PASSCODE]...\n");
    return 2;
  }
  for (int i = 1; i + 2 < argc; i += 3) {
    const pam_conv conversation{answerWithPasscode, argv[i + 2]};
    pam_handle_t* handle = nullptr;
    int result = pam_start(argv[i], argv[i + 1], &conversation, &handle);
    if (result == PAM_SUCCESS) result = pam_authenticate(handle, 0);
    if (handle != nullptr) pam_end(handle, result);
    std::printf("%d\n", result);
  }
  return 0;
}
