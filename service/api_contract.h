// The service's JSON contract, version 1: what a verification request holds,
// and the bodies of every answer. Nothing here touches the store or the
// network, so the request handler's fuzz target reaches all of it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "src/api/verification_frame.h"

namespace quorvin::service {

// A request body is refused (413) beyond this many bytes: a verification
// needs well under a hundred.
inline constexpr std::size_t kMaxBodyBytes = 4096;

inline constexpr char kJsonContentType[] = "application/json";

// A verification request as the service received it. The passcode and the
// PIN are secrets: whoever holds one wipes it (wipeRequest).
struct VerifyRequest {
  std::string token;  // the token, or with |forUser| the user, named
  bool forUser = false;  // "user" rather than "token"
  std::string passcode;
  std::string pin;  // empty: none given
  // |passcode| is the text the holder typed at one prompt, the PIN (if any)
  // in front, for the store to split by each token's shape
  // (store/typed_passcode.h); sent as "typed", with no "pin" and unhashed.
  bool typed = false;
  bool hashed = false;
  int32_t window = 0;  // 0: the export's default
  bool confirmation = false;  // confirms a pending enrolment (POST /v1/enrol/confirm)
  // The state of a "next_passcode" answer, sent back with the token's next
  // passcode; absent on a first attempt.
  std::optional<std::string> state;
  // A confirmation's second passcode, the one after "passcode", for a phone
  // whose clock is off by up to a day (store/day_confirmation.h); empty:
  // none. Only POST /v1/enrol/confirm takes it.
  std::string next;
  // Where a PAM login came from, as the PAM module tells it: the service
  // name, PAM_RHOST and PAM_TTY of the application. Any text; recorded in
  // the event, never used to decide.
  std::string pamService;
  std::string pamRhost;
  std::string pamTty;
  bool fromPam = false;  // one of the three was sent: the PAM module asked
};

// wipeRequest overwrites the passcode and the PIN before the request goes.
void wipeRequest(VerifyRequest& request);

// parseVerifyRequest reads |body| as {"token": S, "passcode": S, "pin": S,
// "hashed": B, "window": N, "state": S, "next": S, "pam_service": S, "pam_rhost": S,
// "pam_tty": S}: token and passcode required, the others optional, nothing
// else, no key twice. In place of "passcode" and "pin", "typed": S is what
// the holder typed at one prompt, the PIN in front of the passcode, which
// the service splits (VerifyRequest::typed); never with "passcode", "pin",
// "hashed": true or "next". The token must follow the store's token-id rule; the
// window must be a whole number that fits 32 bits. On failure |error| says
// which field is wrong (never its value) and |request| holds no passcode
// and no PIN. A PIN holds no NUL and at most store::kPinLongest bytes.
bool parseVerifyRequest(std::string_view body, VerifyRequest& request, std::string& error);

// isJsonContentType accepts "application/json", with parameters after a ';'
// and in any case, as HTTP media types are compared.
bool isJsonContentType(std::string_view value);

// What a verification came to, whatever the store said.
enum class Outcome {
  kAccepted,
  kRejected,
  kRefused,
  kUnknown,
  kDamaged,
  kUnavailable,
  kConfirmed,  // an enrolment confirmed
  kExpired,    // an enrolment that expired unconfirmed, now wiped
  kNextPasscode,  // beyond the login window: the next passcode, with |state|, may log in
};

struct VerifyOutcome {
  Outcome outcome = Outcome::kUnavailable;
  int64_t retryAfter = 0;  // with kRefused when throttled: seconds to wait
  std::string state{};     // with kNextPasscode: the state to send back
  std::string token{};     // a login for a user: the token that matched
  bool backupCode = false;  // accepted by one of the user's backup codes
};

// outcomeName gives the word the contract uses: accepted, rejected, refused,
// unknown, damaged; "unavailable" for the store being unreachable.
const char* outcomeName(Outcome outcome);

// resultBody writes {"result": R} (and "retry_after" when throttled, "state"
// with next_passcode).
std::string resultBody(const VerifyOutcome& outcome);

// resultWordAlone tells whether resultBody is {"result": R} and nothing
// else: a body that says nothing of one request, the same for many.
bool resultWordAlone(const VerifyOutcome& outcome);

// errorBody writes {"error": MESSAGE}.
std::string errorBody(std::string_view message);

}  // namespace quorvin::service
