// The console's JSON API under /console/api/: a request as the console's
// listener read it, the route table with the roles each route admits, and
// the answer. A route outside the caller's role is refused here, with 403,
// whatever the pages show. Every change needs the session's CSRF token in
// X-CSRF-Token; every change, refusal, login and logout is an event
// (store/console_audit.h).
//
// Targets are tokens, users (a name that owns tokens, or a token of no
// user) and console accounts.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "service/console/console_session.h"
#include "service/console/login_throttle.h"
#include "service/secrets.h"
#include "src/api/clock.h"
#include "store/console_accounts.h"
#include "store/pin.h"
#include "store/token_kind.h"
#include "store/throttle.h"

namespace quorvin::service::console {

// Which roles a route admits.
enum RoleMask : unsigned {
  kAdminOnly = 1u << 0,
  kHelpdeskToo = 1u << 1,
  kAuditorToo = 1u << 2,
};
inline constexpr unsigned kEveryRole = kAdminOnly | kHelpdeskToo | kAuditorToo;
inline constexpr unsigned kChangers = kAdminOnly | kHelpdeskToo;
inline constexpr unsigned kReaders = kAdminOnly | kAuditorToo;

unsigned maskOf(store::ConsoleRole role);

struct ConsoleRequest {
  std::string method;
  std::string path;  // without the query
  std::map<std::string, std::string> query;
  std::string cookie;     // the session cookie's value; empty when none came
  std::string csrf;       // X-CSRF-Token
  std::string contentType;
  std::string fetchSite;  // Sec-Fetch-Site, when the browser sent one
  std::string body;
  std::string peer;  // the client's address, or "unix"
};

struct ConsoleAnswer {
  int status = 200;
  std::string body;
  std::vector<std::string> setCookies;
};

struct ConsoleContext {
  std::string storeLocation;
  SharedSecrets* secrets = nullptr;
  store::ThrottlePolicy policy{};
  bool pinRequired = false;
  Clock clock{};           // the service's clock: events, verifications
  int64_t (*monotonicNow)() = nullptr;  // sessions and the login throttle
  SessionTable* sessions = nullptr;
  LoginThrottle* throttle = nullptr;
  // The cookie's attributes: Secure unless the listener is on loopback or a
  // Unix socket, where a browser reaches it over plain HTTP.
  bool secureCookie = true;
  // What a PIN set through the console must be, as `quorvin pin set` asks.
  store::PinPolicy pins{};
  // Where enrolment links point (--app-url, QUORVIN_SOFT_TOKEN_URL); empty:
  // the console enrols nothing.
  std::string softTokenUrl{};
  // An HOTP token's login look-ahead (--hotp-look-ahead), for an account's
  // passcode as for any login.
  int32_t hotpLookAhead = store::kDefaultHotpLookAhead;
};

// The cookie's name: with Secure, the __Host- prefix keeps it to this host
// and path, never set by a sibling domain.
const char* cookieName(bool secure);

struct Call;  // one request on its way through a route (console_api.cpp)
using ConsoleHandler = void (*)(Call& call);

// A route: its method, its path ("{}" stands for one segment), the roles it
// admits, and whether it changes something (needs the CSRF token).
struct ConsoleRoute {
  const char* method;
  const char* path;
  unsigned roles;
  bool change;
  const char* action;  // the event's action word
  bool logged;         // its success is an event too (a refusal always is)
  ConsoleHandler run;
};

const std::vector<ConsoleRoute>& consoleRoutes();

// handleConsoleApi answers a request under /console/api/.
void handleConsoleApi(const ConsoleContext& context, const ConsoleRequest& request,
                      ConsoleAnswer& answer);

}  // namespace quorvin::service::console
