/* A password module for the tests to stack above pam_quorvin.so: it asks for
 * a password and leaves the answer as PAM_AUTHTOK, as the system's password
 * module does, and accepts. (pam_wrapper's pam_matrix wipes the token it
 * leaves, so nothing below it could take it.) */
#include <security/pam_ext.h>
#include <security/pam_modules.h>
#include <stdlib.h>
#include <string.h>

__attribute__((visibility("default"))) int pam_sm_authenticate(pam_handle_t* pamh, int flags, int argc,
                                                               const char** argv) {
  (void)flags;
  (void)argc;
  (void)argv;
  char* answer = NULL;
  if (pam_prompt(pamh, PAM_PROMPT_ECHO_OFF, &answer, "Password: ") != PAM_SUCCESS || answer == NULL)
    return PAM_CONV_ERR;
  const int status = pam_set_item(pamh, PAM_AUTHTOK, answer);
  explicit_bzero(answer, strlen(answer));
  free(answer);
  return status;
}

__attribute__((visibility("default"))) int pam_sm_setcred(pam_handle_t* pamh, int flags, int argc,
                                                          const char** argv) {
  (void)pamh;
  (void)flags;
  (void)argc;
  (void)argv;
  return PAM_SUCCESS;
}
