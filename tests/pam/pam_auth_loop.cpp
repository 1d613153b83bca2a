// Runs several authentications in one process through the real PAM library,
// each on a handle of its own (pam_start, pam_authenticate, pam_end), the way
// a long-lived daemon does, and prints each PAM result code on a line. Run
// under pam_wrapper, valgrind or a sanitizer, it shows what the module leaves
// behind across calls.
//
//   pam_auth_loop [--together] [SERVICE USER PASSCODE]...
//
// --together runs every authentication in a thread of its own, released at
// once, as a daemon serving several logins does; the results are still
// printed in the order of the arguments.
#include <security/pam_appl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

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

// authenticate runs one authentication on a handle of its own.
int authenticate(const char* service, const char* user, char* passcode) {
  const pam_conv conversation{answerWithPasscode, passcode};
  pam_handle_t* handle = nullptr;
  int result = pam_start(service, user, &conversation, &handle);
  if (result == PAM_SUCCESS) result = pam_authenticate(handle, 0);
  if (handle != nullptr) pam_end(handle, result);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  const bool together = argc > 1 && std::strcmp(argv[1], "--together") == 0;
  const int first = together ? 2 : 1;
  if (argc - first < 3 || (argc - first) % 3 != 0) {
    std::fprintf(stderr, "usage: pam_auth_loop [--together] [SERVICE USER PASSCODE]...\n");
    return 2;
  }
  std::vector<int> results(static_cast<size_t>((argc - first) / 3), -1);
  if (!together) {
    for (size_t n = 0; n < results.size(); ++n) {
      char** item = argv + first + 3 * n;
      results[n] = authenticate(item[0], item[1], item[2]);
    }
  } else {
    std::mutex gate;
    std::unique_lock<std::mutex> closed(gate);
    std::vector<std::thread> threads;
    for (size_t n = 0; n < results.size(); ++n) {
      threads.emplace_back([&gate, &results, n, item = argv + first + 3 * n] {
        { std::lock_guard<std::mutex> open(gate); }
        results[n] = authenticate(item[0], item[1], item[2]);
      });
    }
    closed.unlock();
    for (std::thread& thread : threads) thread.join();
  }
  for (int result : results) std::printf("%d\n", result);
  return 0;
}
