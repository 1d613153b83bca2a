/*
 * Holds the steps the console's routes share, so that they answer and log alike. A handler
 * typically takes the path's segment, reads the body's fields, calls the store and passes the
 * status to storeDone. A helper that returns false has already filled in both the answer and the
 * event's outcome, and the handler must return without touching either. The event itself is
 * written later, by appendEvent, from what the helpers and the handler left in the Call.
 */
#include "service/console/console_call.h"

#include "settings/program_clock.h"
#include "store/console_audit.h"
#include "store/token_id.h"
#include "store/token_search.h"
#include "store/verification.h"

namespace quorvin::service::console {

void reply(ConsoleAnswer& answer, int status, const Json& body) {
  answer.status = status;
  answer.body = body.dump();
}

// Replaces the status and the body but leaves any cookies already put in the answer.
void refuse(ConsoleAnswer& answer, int status, std::string_view message) {
  answer.status = status;
  answer.body = errorBody(message);
}

// Without Max-Age the cookie lasts as long as the browser's session; Max-Age=0 makes the browser
// drop it at once. To end a cookie, the name and path must be those it was set with, which is why
// both cases are built here. Plain HTTP and the value "abc" give "quorvin_console=abc; Path=/;
// HttpOnly; SameSite=Strict".
std::string sessionCookie(const ConsoleContext& context, const std::string& value,
                          bool ending) {
  std::string cookie = std::string(cookieName(context.secureCookie)) + "=" + value +
                       "; Path=/; HttpOnly; SameSite=Strict";
  if (context.secureCookie) cookie += "; Secure";
  if (ending) cookie += "; Max-Age=0";
  return cookie;
}

// The store's answer to a change, as the API says it and the event records.
bool storeDone(Call& call, store::StoreStatus status, const std::string& what) {
  switch (status) {
    // Success touches neither the answer nor the outcome, so a handler can chain several store
    // calls and write its own reply at the end.
    case store::StoreStatus::kOk: return true;
    case store::StoreStatus::kNotFound:
      call.outcome = "not found";
      refuse(call.answer, 404, "no such " + what);
      return false;
    case store::StoreStatus::kExists:
      call.outcome = "exists";
      refuse(call.answer, 409, "that " + what + " exists already");
      return false;
    case store::StoreStatus::kDamaged:
    case store::StoreStatus::kWrongKey:
      call.outcome = "damaged";
      refuse(call.answer, 409, "the " + what + "'s stored row is damaged; left as it was");
      return false;
    // Any status not named above counts as the store being out of reach. The store's own error
    // text is not passed to the client.
    default:
      call.outcome = "failed";
      call.answer.status = 503;
      call.answer.body = errorBody("the store is unavailable");
      return false;
  }
}

bool namedSegment(Call& call, const char* what, bool token) {
  // Target and token are set before the check, so the event shows what was asked for even when it
  // is refused. A malformed name gets the same 404 as an absent one, without asking the store.
  call.target = std::string(what) + " " + call.segment;
  if (token) call.token = call.segment;
  if (isValidTokenId(call.segment)) return true;
  call.outcome = "not found";
  refuse(call.answer, 404, std::string("no such ") + what);
  return false;
}

bool tokenSegment(Call& call) { return namedSegment(call, "token", true); }

bool readSegmentToken(Call& call, store::TokenRow& row, std::string& label) {
  std::string error;
  if (!storeDone(call, store::readToken(call.store, call.segment, row, error), "token"))
    return false;
  // For kError storeDone always returns false, so this line both sets the 503 and reports the
  // failure. The row and the label are to be used only after true.
  if (!store::tokenLabel(call.store, call.segment, label, error))
    return storeDone(call, store::StoreStatus::kError, "token");
  return true;
}

Json textOrNull(const std::string& text) { return text.empty() ? Json(nullptr) : Json(text); }

// The explanation comes from the reason when there is one, else from the result: "accepted"
// without a reason reads "Logged in.", while the reason "replay" reads "The passcode had been used
// already."
Json eventJson(const store::Event& event) {
  const store::Origin& origin = event.origin;
  Json out{{"time", settings::formatTime(event.time)},
           {"token", event.token},
           {"export", event.exportName},
           {"result", event.result},
           {"reason", textOrNull(event.reason)},
           {"explained", event.reason.empty() ? plainResult(event.result)
                                              : plainReason(event.reason)},
           {"front_end", textOrNull(origin.frontEnd)},
           {"peer", textOrNull(origin.peer)},
           {"nas", textOrNull(origin.nas)},
           {"calling_station", textOrNull(origin.station)},
           {"pam_service", textOrNull(origin.service)},
           {"pam_rhost", textOrNull(origin.rhost)},
           {"pam_tty", textOrNull(origin.tty)}};
  // The key is left out, not set to null, for events that did not come from a console action.
  if (!event.console.action.empty())
    out["console"] = {{"account", event.console.account},
                      {"role", event.console.role},
                      {"action", event.console.action},
                      {"target", event.console.target}};
  return out;
}

// The content type is checked before the body is parsed. After false, |fields| may hold some of
// the values, since parseFields fills it as it goes.
bool bodyFields(Call& call, std::initializer_list<const char*> names, BodyFields& fields) {
  std::string error;
  if (!isJsonContentType(call.request.contentType)) {
    call.outcome = "malformed";
    refuse(call.answer, 415, "the body must be application/json");
    return false;
  }
  if (!parseFields(call.request.body, names, fields, error)) {
    call.outcome = "malformed";
    refuse(call.answer, 400, error);
    return false;
  }
  return true;
}

// openConsoleStore opens a connection for one request. It waits for
// another process's lock a few seconds at most: an HTTP thread of the
// console must not sit out the store's long default behind a busy batch.
bool openConsoleStore(const ConsoleContext& context, const KeyHolder& key, store::Store& store) {
  std::string error;
  // Opened for change even when the route only reads, because the request may still have to append
  // its event. The lock wait is set only if the opening succeeded, and a failure of either makes
  // handleConsoleApi answer 503.
  return store::openStore(context.storeLocation, store::StoreAccess::kChange, &key.keys.current,
                          store, error) &&
         store::setLockWait(store, kConsoleLockWait, error);
}

void appendEvent(const ConsoleContext& context, store::Store& store, const ConsoleRequest& request,
                 const store::ConsoleAction& action, const std::string& token,
                 const std::string& outcome) {
  std::string error;
  // The answer stands whether or not its event could be written; the
  // store's trouble shows in its own log and in the next request's 503.
  (void)store::appendConsoleEvent(
      store,
      store::ConsoleEvent{readClock(context.clock), action, request.peer, outcome, token},
      error);
}

}  // namespace quorvin::service::console
