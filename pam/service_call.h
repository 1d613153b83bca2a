// One verification asked of the service: the request body, the HTTP exchange
// (the module's own on this host, libcurl's for HTTPS), and the answer read
// back. The service decides; the module
// holds neither the record key nor the store.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "pam/login_origin.h"
#include "pam/module_config.h"
#include "pam/passcode.h"

namespace quorvin::pam {

// What the service said. Beside its five results and the dialogue:
// kNextPasscode: the passcode lies beyond the login window; the token's next
//   passcode, sent with |state|, may log in.
// kUnavailable: the service cannot be reached, went silent within the
//   timeout, or answered 5xx (it cannot verify now). The only verdict a
//   stack may choose to pass over (authinfo_unavail=ignore).
// kFailed: the service refused the request (any 4xx: malformed, its client
//   secret not taken, no such path), or what answered is not the contract's
//   answer. A failed login, never "unavailable": a request the module got
//   wrong, or one an attacker shaped, must not read as a service that is
//   down.
// kModuleError: the module could not make the request on this host (its
//   secret file, libcurl, memory): a configuration fault, failing closed.
enum class Verdict {
  kAccepted, kRejected, kRefused, kUnknown, kDamaged, kUnavailable, kNextPasscode, kFailed, kModuleError
};

// The longest state of a next_passcode answer the module sends back; the
// service's are 96 characters.
inline constexpr size_t kMaxStateLength = 256;

struct ServiceAnswer {
  Verdict verdict = Verdict::kUnavailable;
  long httpStatus = 0;   // 0 when no answer came
  long retryAfter = -1;  // seconds, with kRefused when throttled; -1 when absent
  std::string problem;   // why kUnavailable, kFailed or kModuleError, for the log; never a secret
  std::string state{};   // with kNextPasscode: lowercase hexadecimal digits
};

// The body of the verify call, in a fixed buffer wiped when it goes: room
// for a token id and the three origin fields with every byte escaped (six
// for one), within the service's 4096 bytes.
inline constexpr size_t kMaxRequestBody = 4096;
struct RequestBody {
  RequestBody() = default;
  ~RequestBody() { wipeMemory(text, sizeof text); }
  RequestBody(const RequestBody&) = delete;
  RequestBody& operator=(const RequestBody&) = delete;
  char text[kMaxRequestBody] = {};
  size_t size = 0;
};

// buildVerifyBody writes {"token": ..., "pam_service": ..., "pam_rhost": ...,
// "pam_tty": ..., "passcode": ...} (and "hashed": true, "pin" when |pin| holds
// one, and "state" when |state| is not empty) into |body|, each origin field
// only when it is not empty. The token id and the origin are encoded by the
// JSON library, whatever they hold (what is not UTF-8 replaced); the passcode
// is copied straight into the wiped buffer, which its closed alphabet (digits,
// lowercase hex) allows, and the PIN escaped into it byte by byte, so that no
// copy of either is left in memory the module does not wipe. A state is
// copied as it stands: readVerifyAnswer let through only hexadecimal digits.
// Returns false when the body does not fit.
bool buildVerifyBody(std::string_view tokenId, const PasscodeText& passcode, bool hashed,
                     RequestBody& body, const PinText* pin = nullptr, std::string_view state = {},
                     const LoginOrigin& origin = {});

// buildTypedBody is buildVerifyBody for a text typed whole: "typed" in place
// of "passcode" and "pin", escaped into the buffer as the PIN is.
bool buildTypedBody(std::string_view tokenId, const TypedText& typed, RequestBody& body,
                    std::string_view state = {}, const LoginOrigin& origin = {});

// readVerifyAnswer reads an HTTP status and body as the contract defines
// them: 200 with {"result": R} and R one of the five results, or
// "next_passcode" with a "state" of 1 to kMaxStateLength lowercase
// hexadecimal digits. A 5xx is kUnavailable; anything else (4xx, another
// status, a 200 outside the contract) is kFailed, with the reason in
// |problem| for both.
ServiceAnswer readVerifyAnswer(long httpStatus, std::string_view text);

// callVerify posts |body| to the service named by |config| and reads the
// answer, within config.timeoutSeconds. Sends the bearer secret from
// config.secretFile to HTTP(S) addresses when one is named. Never raises a
// signal, never starts a process, keeps nothing once it returns.
ServiceAnswer callVerify(const ModuleConfig& config, const RequestBody& body);

}  // namespace quorvin::pam
