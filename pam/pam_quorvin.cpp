// pam_quorvin.so: asks the user for a passcode and lets the verification
// service decide. The record key and the token store stay on the service's
// host; nothing of them enters the daemon that loads this module.
//
// The module keeps no state between calls (several handles of one daemon may
// authenticate at once), installs no signal handler and starts no process.
#include <security/pam_ext.h>
#include <security/pam_modules.h>
#include <syslog.h>

#include <chrono>
#include <exception>
#include <string>
#include <string_view>

#include "pam/login_origin.h"
#include "pam/module_config.h"
#include "pam/outcome.h"
#include "pam/passcode_input.h"
#include "pam/service_call.h"
#include "pam/token_id.h"

namespace quorvin::pam {
namespace {

// The second prompt of the next-passcode dialogue.
constexpr char kNextPasscodePrompt[] = "Next passcode: ";

// What one prompt, or the module above, gave. In hashed mode the PIN and the
// 8 digits, split here, since the digest is made of the digits alone;
// otherwise the whole text, which the service splits where the shape of the
// token's codes says (6 digits or 8), so that the module never judges a
// code's shape for it.
struct Entered {
  PinText pin;
  PasscodeText passcode;
  TypedText typed;
  void clear() {
    pin.clear();
    passcode.clear();
    typed.clear();
  }
};

InputStatus askEntered(pam_handle_t* pamh, const ModuleConfig& config, const std::string& prompt,
                       Entered& entered) {
  return config.hashed ? askPasscode(pamh, prompt, entered.pin, entered.passcode)
                       : askTyped(pamh, prompt, entered.typed);
}

InputStatus stackedEntered(pam_handle_t* pamh, const ModuleConfig& config, Entered& entered) {
  return config.hashed ? stackedPasscode(pamh, entered.pin, entered.passcode)
                       : stackedTyped(pamh, entered.typed);
}

// verifyPasscode asks the service about what |entered| holds for |tokenId|
// (with the |state| of a next_passcode answer when not empty), and leaves
// it wiped. Writes the time the exchange took to |seconds|.
ServiceAnswer verifyPasscode(const ModuleConfig& config, const std::string& tokenId,
                             const LoginOrigin& origin, Entered& entered, double& seconds,
                             std::string_view state = {}) {
  const auto started = std::chrono::steady_clock::now();
  const auto finished = [&started, &seconds](ServiceAnswer answer) {
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return answer;
  };
  RequestBody body;
  const bool ready =
      config.hashed ? entered.passcode.hashInPlace() &&
                          buildVerifyBody(tokenId, entered.passcode, true, body, &entered.pin,
                                          state, origin)
                    : buildTypedBody(tokenId, entered.typed, body, state, origin);
  entered.clear();
  if (!ready) {
    ServiceAnswer answer;
    answer.verdict = Verdict::kFailed;
    answer.problem = "the request cannot be built";
    return finished(answer);
  }
  return finished(callVerify(config, body));
}

// finish logs the outcome of a verification with the user and the token,
// never the passcode, and returns its PAM code.
int finish(pam_handle_t* pamh, const ModuleConfig& config, const std::string& userForLog,
           const std::string& tokenId, const ServiceAnswer& answer, double seconds) {
  const int code = pamCodeOf(answer);
  const bool fault = answer.verdict == Verdict::kUnavailable || answer.verdict == Verdict::kFailed ||
                     answer.verdict == Verdict::kModuleError;
  const int priority = code == PAM_SUCCESS ? LOG_INFO : fault ? LOG_ERR : LOG_NOTICE;
  std::string detail;
  if (fault) detail = ": " + answer.problem;
  if (answer.retryAfter >= 0) detail = ", retry after " + std::to_string(answer.retryAfter) + " s";
  pam_syslog(pamh, priority, "user %s, token %s: %s%s", userForLog.c_str(), tokenId.c_str(),
             verdictName(answer.verdict), detail.c_str());
  if (config.debug)
    pam_syslog(pamh, LOG_DEBUG, "service %s%s%s: HTTP status %ld in %.3f s, PAM result %s",
               config.endpoint.verifyUrl.c_str(), config.endpoint.unixSocket.empty() ? "" : " on ",
               config.endpoint.unixSocket.c_str(), answer.httpStatus, seconds, pam_strerror(pamh, code));
  return code;
}

// withNextPasscode carries on from |first| when the service asked for the
// token's next passcode: one more prompt in the same conversation, and the
// service's word on it, which is never another next_passcode (the module
// asks once). Any other answer is returned as it came.
ServiceAnswer withNextPasscode(pam_handle_t* pamh, const ModuleConfig& config,
                               const std::string& userForLog, const std::string& tokenId,
                               const LoginOrigin& origin, ServiceAnswer first, double& seconds) {
  if (first.verdict != Verdict::kNextPasscode) return first;
  if (config.debug)
    pam_syslog(pamh, LOG_DEBUG, "user %s: the passcode lies beyond the login window; asking for the next one",
               userForLog.c_str());
  // The PIN went with the first passcode. One typed again here is not sent
  // in hashed mode; typed whole, the service's split leaves it unused.
  Entered next;
  ServiceAnswer answer;
  if (askEntered(pamh, config, kNextPasscodePrompt, next) != InputStatus::kGot) {
    // Nothing sent: no passcode, or no answer. The login fails as a wrong
    // passcode does; the state expires unused.
    pam_syslog(pamh, LOG_NOTICE, "user %s: no next passcode; the service is not asked",
               userForLog.c_str());
    answer.verdict = Verdict::kRejected;
    answer.httpStatus = first.httpStatus;
    return answer;
  }
  double more = 0;
  next.pin.clear();
  answer = verifyPasscode(config, tokenId, origin, next, more, first.state);
  seconds += more;
  if (answer.verdict == Verdict::kNextPasscode) {
    answer.verdict = Verdict::kRejected;
    answer.state.clear();
  }
  return answer;
}

int authenticate(pam_handle_t* pamh, int argc, const char** argv) {
  ModuleConfig config;
  std::string error;
  if (!parseModuleArgs(argc, argv, config, error)) {
    pam_syslog(pamh, LOG_ERR, "configuration: %s; failing closed", error.c_str());
    return PAM_SERVICE_ERR;
  }

  const char* user = nullptr;
  if (pam_get_user(pamh, &user, nullptr) != PAM_SUCCESS || user == nullptr || *user == '\0') {
    pam_syslog(pamh, LOG_NOTICE, "no user name");
    return PAM_USER_UNKNOWN;
  }
  const std::string userForLog = printableForLog(user);
  std::string tokenId;
  if (!expandTokenTemplate(config.tokenTemplate, user, tokenId)) {
    pam_syslog(pamh, LOG_NOTICE, "user %s: the token template gives no valid token id; the service is not asked",
               userForLog.c_str());
    return PAM_USER_UNKNOWN;
  }
  if (config.debug)
    pam_syslog(pamh, LOG_DEBUG, "user %s: token %s", userForLog.c_str(), tokenId.c_str());

  // Told to the service for the operator's log; never part of the decision.
  const LoginOrigin origin = readLoginOrigin(pamh);
  Entered entered;
  double seconds = 0;
  if (config.source != PasscodeSource::kPrompt) {
    const InputStatus stacked = stackedEntered(pamh, config, entered);
    if (stacked == InputStatus::kGot) {
      const ServiceAnswer answer =
          withNextPasscode(pamh, config, userForLog, tokenId, origin,
                           verifyPasscode(config, tokenId, origin, entered, seconds), seconds);
      // try_first_pass asks again only after a plain rejection: a refusal or
      // an unreachable service would not change with another passcode.
      if (config.source == PasscodeSource::kUseFirstPass || answer.verdict != Verdict::kRejected)
        return finish(pamh, config, userForLog, tokenId, answer, seconds);
      if (config.debug)
        pam_syslog(pamh, LOG_DEBUG, "user %s: the stacked passcode was rejected; asking", userForLog.c_str());
    } else if (config.source == PasscodeSource::kUseFirstPass) {
      pam_syslog(pamh, LOG_NOTICE, "user %s: %s; the service is not asked", userForLog.c_str(),
                 stacked == InputStatus::kNone ? "no passcode from the module above"
                                               : "the module above left no passcode");
      return PAM_AUTH_ERR;
    }
  }

  switch (askEntered(pamh, config, config.prompt, entered)) {
    case InputStatus::kGot: break;
    case InputStatus::kMalformed:
      pam_syslog(pamh, LOG_NOTICE,
                 "user %s: the answer is not a PIN (UTF-8 text) and a passcode; the service is not asked",
                 userForLog.c_str());
      return PAM_AUTH_ERR;
    case InputStatus::kNone:
      pam_syslog(pamh, LOG_NOTICE, "user %s: the conversation gave no passcode", userForLog.c_str());
      return PAM_CONV_ERR;
  }
  const ServiceAnswer answer =
      withNextPasscode(pamh, config, userForLog, tokenId, origin,
                       verifyPasscode(config, tokenId, origin, entered, seconds), seconds);
  return finish(pamh, config, userForLog, tokenId, answer, seconds);
}

}  // namespace
}  // namespace quorvin::pam

extern "C" {

__attribute__((visibility("default"))) int pam_sm_authenticate(pam_handle_t* pamh, int flags,
                                                               int argc, const char** argv) {
  (void)flags;
  try {
    return quorvin::pam::authenticate(pamh, argc, argv);
  } catch (const std::exception& e) {
    pam_syslog(pamh, LOG_ERR, "failing closed: %s", e.what());
  } catch (...) {
    pam_syslog(pamh, LOG_ERR, "failing closed on an unexpected error");
  }
  // Not PAM_AUTHINFO_UNAVAIL: a stack may pass over that one.
  return PAM_SERVICE_ERR;
}

// Nothing to establish: the passcode proves presence, it grants no credential.
__attribute__((visibility("default"))) int pam_sm_setcred(pam_handle_t* pamh, int flags, int argc,
                                                          const char** argv) {
  (void)pamh;
  (void)flags;
  (void)argc;
  (void)argv;
  return PAM_SUCCESS;
}

}  // extern "C"
