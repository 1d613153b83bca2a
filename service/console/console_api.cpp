#include "service/console/console_api.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <chrono>

#include "service/api_contract.h"
#include "src/primitives/secure.h"
#include "service/console/console_contract.h"
#include "settings/program_clock.h"
#include "store/console_audit.h"
#include "store/row_binding.h"
#include "store/token_id.h"
#include "store/token_search.h"
#include "store/verification.h"

namespace quorvin::service::console {

using Json = nlohmann::json;

struct Call {
  const ConsoleContext& context;
  const ConsoleRequest& request;
  ConsoleAnswer& answer;
  store::Store& store;
  const KeyHolder& key;
  store::ConsoleAccount account;  // who asks
  std::string segment;            // the path's "{}"
  // For the event: what the action was about, and how it went.
  std::string target;
  std::string token;
  std::string outcome = "done";
};

namespace {

constexpr int64_t kPageLongest = 200;
constexpr int64_t kPageDefault = 50;
constexpr std::size_t kQueryLongest = 200;
constexpr int64_t kEventsShown = 50;
constexpr std::chrono::milliseconds kConsoleLockWait{5000};

void reply(ConsoleAnswer& answer, int status, const Json& body) {
  answer.status = status;
  answer.body = body.dump();
}

void refuse(ConsoleAnswer& answer, int status, std::string_view message) {
  answer.status = status;
  answer.body = errorBody(message);
}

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
    default:
      call.outcome = "failed";
      call.answer.status = 503;
      call.answer.body = errorBody("the store is unavailable");
      return false;
  }
}

bool tokenSegment(Call& call) {
  call.target = "token " + call.segment;
  call.token = call.segment;
  if (isValidTokenId(call.segment)) return true;
  call.outcome = "not found";
  refuse(call.answer, 404, "no such token");
  return false;
}

Json textOrNull(const std::string& text) { return text.empty() ? Json(nullptr) : Json(text); }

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
  if (!event.console.action.empty())
    out["console"] = {{"account", event.console.account},
                      {"role", event.console.role},
                      {"action", event.console.action},
                      {"target", event.console.target}};
  return out;
}

// --- the routes ---------------------------------------------------------

void showSession(Call& call) {
  const std::optional<Session> session =
      call.context.sessions->find(call.request.cookie, call.context.monotonicNow());
  reply(call.answer, 200,
        {{"name", call.account.name},
         {"role", store::roleName(call.account.role)},
         {"csrf", session ? session->csrf : ""}});
}

void logout(Call& call) {
  call.context.sessions->close(call.request.cookie);
  call.target = "account " + call.account.name;
  call.answer.setCookies.push_back(sessionCookie(call.context, "", true));
  call.answer.status = 204;
}

void searchTokens(Call& call) {
  store::TokenQuery query;
  const auto value = [&](const char* name) {
    const auto it = call.request.query.find(name);
    return it == call.request.query.end() ? std::string() : it->second;
  };
  query.text = value("q");
  query.after = value("after");
  query.limit = kPageDefault;
  if (const std::string limit = value("limit"); !limit.empty()) {
    const auto [end, failed] = std::from_chars(limit.data(), limit.data() + limit.size(), query.limit);
    if (failed != std::errc() || end != limit.data() + limit.size()) query.limit = -1;
  }
  if (query.text.size() > kQueryLongest || query.limit < 1 || query.limit > kPageLongest ||
      (!query.after.empty() && !isValidTokenId(query.after))) {
    refuse(call.answer, 400, "q: at most 200 bytes; limit: 1 to 200; after: a token id");
    return;
  }
  std::vector<store::TokenSummary> found;
  bool more = false;
  std::string error;
  if (!store::searchTokens(call.store, query, found, more, error)) {
    storeDone(call, store::StoreStatus::kError, "token");
    return;
  }
  const int64_t now = readClock(call.context.clock);
  Json tokens = Json::array();
  for (const store::TokenSummary& token : found) {
    const int64_t refused = store::secondsRefused(
        call.context.policy, store::ThrottleState{token.failures, token.lastFailure, {}}, now);
    tokens.push_back({{"token", token.token},
                      {"label", token.label},
                      {"disabled", token.disabled},
                      {"pending", token.pending},
                      {"failures", token.failures},
                      {"locked", refused > 0}});
  }
  reply(call.answer, 200,
        {{"tokens", tokens},
         {"next", more && !found.empty() ? Json(found.back().token) : Json(nullptr)}});
}

void showToken(Call& call) {
  if (!tokenSegment(call)) return;
  store::TokenRow row;
  std::string error;
  if (!storeDone(call, store::readToken(call.store, call.segment, row, error), "token")) return;
  std::string label;
  if (!store::tokenLabel(call.store, call.segment, label, error)) {
    storeDone(call, store::StoreStatus::kError, "token");
    return;
  }
  const store::KeyRing ring = call.key.ring();
  const bool bound = store::isBound(*ring.current, row) ||
                     (ring.previous != nullptr && store::isBound(*ring.previous, row));
  store::EventFilter filter;
  filter.token = call.segment;
  filter.limit = kEventsShown;
  std::vector<store::Event> events;
  if (!store::readEvents(call.store, filter, events, error)) {
    storeDone(call, store::StoreStatus::kError, "token");
    return;
  }
  Json shown = Json::array();
  for (auto it = events.rbegin(); it != events.rend(); ++it) shown.push_back(eventJson(*it));
  const int64_t now = readClock(call.context.clock);
  const int64_t refused = store::secondsRefused(call.context.policy, row.state.throttle, now);
  reply(call.answer, 200,
        {{"token", row.token},
         {"label", label},
         {"disabled", row.state.disabled},
         {"pending", row.state.enrolment.pending()},
         {"damaged", !bound},
         {"failures", row.state.throttle.failures},
         {"last_failure", row.state.throttle.lastFailure != 0
                              ? Json(settings::formatTime(row.state.throttle.lastFailure))
                              : Json(nullptr)},
         {"refused_for", refused},
         {"pin_set", row.state.pin.set()},
         {"events", shown}});
}

void unlockToken(Call& call) {
  if (!tokenSegment(call)) return;
  int64_t cleared = 0;
  std::string error;
  if (!storeDone(call,
                 store::unlockToken(call.store, call.key.keys.current, call.segment, cleared,
                                    error),
                 "token"))
    return;
  reply(call.answer, 200, {{"token", call.segment}, {"cleared", cleared}});
}

void setDisabled(Call& call, bool disabled) {
  if (!tokenSegment(call)) return;
  std::string error;
  if (!storeDone(call,
                 store::setDisabled(call.store, call.key.keys.current, call.segment, disabled,
                                    error),
                 "token"))
    return;
  reply(call.answer, 200, {{"token", call.segment}, {"disabled", disabled}});
}
void disableToken(Call& call) { setDisabled(call, true); }
void enableToken(Call& call) { setDisabled(call, false); }

void deleteToken(Call& call) {
  if (!tokenSegment(call)) return;
  std::string error;
  if (!storeDone(call, store::deleteToken(call.store, call.segment, error), "token")) return;
  call.answer.status = 204;
}

void showAudit(Call& call) {
  store::EventFilter filter;
  filter.consoleOnly = true;
  filter.limit = kPageLongest;
  std::vector<store::Event> events;
  std::string error;
  if (!store::readEvents(call.store, filter, events, error)) {
    storeDone(call, store::StoreStatus::kError, "event");
    return;
  }
  Json shown = Json::array();
  for (auto it = events.rbegin(); it != events.rend(); ++it) shown.push_back(eventJson(*it));
  reply(call.answer, 200, {{"events", shown}});
}

void listAccounts(Call& call) {
  std::vector<store::ListedAccount> accounts;
  std::string error;
  const store::KeyRing ring = call.key.ring();
  if (!store::listAccounts(call.store, &ring, accounts, error)) {
    storeDone(call, store::StoreStatus::kError, "account");
    return;
  }
  Json shown = Json::array();
  for (const store::ListedAccount& listed : accounts)
    shown.push_back({{"name", listed.account.name},
                     {"role", store::roleName(listed.account.role)},
                     {"token", listed.account.token},
                     {"damaged", !listed.bound}});
  reply(call.answer, 200, {{"accounts", shown}});
}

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

bool newPasswordHash(Call& call, const std::string& password, std::string& hash) {
  if (const std::string problem = store::passwordProblem(password); !problem.empty()) {
    call.outcome = "malformed";
    refuse(call.answer, 400, problem);
    return false;
  }
  if (!store::hashPassword(password, hash)) {
    storeDone(call, store::StoreStatus::kError, "account");
    return false;
  }
  return true;
}

void addAccount(Call& call) {
  BodyFields fields;
  if (!bodyFields(call, {"name", "role", "token", "password"}, fields)) return;
  call.target = "account " + fields["name"];
  const std::optional<store::ConsoleRole> role = store::parseRole(fields["role"]);
  if (!isValidTokenId(fields["name"]) || !isValidTokenId(fields["token"]) || !role) {
    call.outcome = "malformed";
    refuse(call.answer, 400, "name and token follow the token-id rule; role: admin, helpdesk or auditor");
    return;
  }
  store::TokenRow row;
  std::string error;
  if (!storeDone(call, store::readToken(call.store, fields["token"], row, error), "token")) return;
  store::ConsoleAccount account{fields["name"], *role, fields["token"], {},
                                readClock(call.context.clock)};
  if (!newPasswordHash(call, fields["password"], account.passwordHash)) return;
  if (!storeDone(call, store::addAccount(call.store, call.key.keys.current, account, error),
                 "account"))
    return;
  reply(call.answer, 201, {{"name", account.name}, {"role", store::roleName(account.role)}});
}

bool accountSegment(Call& call) {
  call.target = "account " + call.segment;
  if (isValidTokenId(call.segment)) return true;
  call.outcome = "not found";
  refuse(call.answer, 404, "no such account");
  return false;
}

void setRole(Call& call) {
  if (!accountSegment(call)) return;
  BodyFields fields;
  if (!bodyFields(call, {"role"}, fields)) return;
  const std::optional<store::ConsoleRole> role = store::parseRole(fields["role"]);
  if (!role) {
    call.outcome = "malformed";
    refuse(call.answer, 400, "role: admin, helpdesk or auditor");
    return;
  }
  std::string error;
  if (!storeDone(call,
                 store::setAccountRole(call.store, call.key.keys.current, call.segment, *role,
                                       readClock(call.context.clock), error),
                 "account"))
    return;
  reply(call.answer, 200, {{"name", call.segment}, {"role", store::roleName(*role)}});
}

void setPassword(Call& call) {
  if (!accountSegment(call)) return;
  BodyFields fields;
  if (!bodyFields(call, {"password"}, fields)) return;
  std::string hash;
  if (!newPasswordHash(call, fields["password"], hash)) return;
  std::string error;
  if (!storeDone(call,
                 store::setAccountPassword(call.store, call.key.keys.current, call.segment, hash,
                                           readClock(call.context.clock), error),
                 "account"))
    return;
  // Whoever held the old password is logged out.
  call.context.sessions->closeAccount(call.segment);
  call.answer.status = 204;
}

void removeAccount(Call& call) {
  if (!accountSegment(call)) return;
  std::string error;
  if (!storeDone(call, store::removeAccount(call.store, call.segment, error), "account")) return;
  call.context.sessions->closeAccount(call.segment);
  call.answer.status = 204;
}

// openConsoleStore opens a connection for one request. It waits for
// another process's lock a few seconds at most: an HTTP thread of the
// console must not sit out the store's long default behind a busy batch.
bool openConsoleStore(const ConsoleContext& context, const KeyHolder& key, store::Store& store) {
  std::string error;
  return store::openStore(context.storeLocation, store::StoreAccess::kChange, &key.keys.current,
                          store, error) &&
         store::setLockWait(store, kConsoleLockWait, error);
}

// --- login --------------------------------------------------------------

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

void login(const ConsoleContext& context, const ConsoleRequest& request, ConsoleAnswer& answer) {
  if (!isJsonContentType(request.contentType)) {
    refuse(answer, 415, "the body must be application/json");
    return;
  }
  BodyFields fields;
  std::string error;
  // A body that does not parse is a failed login like any other.
  const bool parsed = parseFields(request.body, {"name", "password", "passcode"}, fields, error);
  const std::string name = parsed ? fields["name"] : std::string();
  const int64_t monotonic = context.monotonicNow();
  if (const int64_t wait = context.throttle->refusedFor(name, monotonic); wait > 0) {
    reply(answer, 429,
          {{"error", "too many failed logins under this name; try again later"},
           {"retry_after", wait}});
    return;
  }
  const std::shared_ptr<const KeyHolder> key = currentKey(*context.secrets);
  store::Store store;
  if (key == nullptr || !openConsoleStore(context, *key, store)) {
    refuse(answer, 503, "the store is unavailable");
    return;
  }
  store::ConsoleAccount account;
  const store::StoreStatus found =
      parsed && isValidTokenId(name)
          ? store::readAccount(store, key->ring(), name, account, error)
          : store::StoreStatus::kNotFound;
  if (found == store::StoreStatus::kError) {
    refuse(answer, 503, "the store is unavailable");
    return;
  }
  bool passcodeAccepted = false;
  if (found == store::StoreStatus::kOk) {
    // The passcode goes through the store as any login's does: spent once,
    // counted against the token when wrong, refused while it is throttled.
    std::string passcode = fields["passcode"];
    const store::Origin origin{"console", request.peer, "", "", "", "", ""};
    store::Attempt attempt{ExportKind::kLogin, store::attemptPasscode(passcode), false, 0};
    attempt.origin = &origin;
    attempt.pinRequired = false;
    attempt.hotpLookAhead = context.hotpLookAhead;
    store::AttemptReport report{};
    const store::StoreStatus verified =
        store::verifyAttempt(store, account.token, attempt, key->ring(), context.clock,
                             context.policy, report, error);
    secureWipe(passcode.data(), passcode.size());
    if (verified == store::StoreStatus::kError) {
      refuse(answer, 503, "the store is unavailable");
      return;
    }
    passcodeAccepted =
        verified == store::StoreStatus::kOk && report.result == store::AttemptResult::kAccepted;
  }
  // The password's hash is computed for every login, an unknown name's
  // against a stand-in, so that no part's failure answers sooner.
  const bool passwordRight =
      store::passwordMatches(found == store::StoreStatus::kOk ? account.passwordHash : "",
                             parsed ? fields["password"] : "");
  const bool known = found == store::StoreStatus::kOk;
  const store::ConsoleAction action{known ? account.name : "-",
                                    known ? store::roleName(account.role) : "-", "login",
                                    known ? "account " + account.name : "-"};
  if (!known || !passcodeAccepted || !passwordRight) {
    context.throttle->failed(name, monotonic);
    appendEvent(context, store, request, action, "", "refused");
    refuse(answer, 401, "the name, password or passcode is wrong");
    return;
  }
  context.throttle->succeeded(name);
  NewSession made;
  if (!context.sessions->open(account.name, monotonic, made)) {
    refuse(answer, 503, "no session could be made");
    return;
  }
  appendEvent(context, store, request, action, "", "done");
  answer.setCookies.push_back(sessionCookie(context, made.id, false));
  reply(answer, 200,
        {{"name", account.name}, {"role", store::roleName(account.role)}, {"csrf", made.csrf}});
}

// matchRoute compares |path| with a route's pattern, "{}" matching one
// segment of token-id characters, written to |segment|.
bool matchRoute(std::string_view pattern, std::string_view path, std::string& segment) {
  const std::size_t hole = pattern.find("{}");
  if (hole == std::string_view::npos) return pattern == path;
  const std::string_view before = pattern.substr(0, hole);
  const std::string_view after = pattern.substr(hole + 2);
  if (path.size() <= before.size() + after.size() || path.substr(0, before.size()) != before ||
      path.substr(path.size() - after.size()) != after)
    return false;
  const std::string_view middle =
      path.substr(before.size(), path.size() - before.size() - after.size());
  if (middle.find('/') != std::string_view::npos) return false;
  segment = std::string(middle);
  return true;
}

}  // namespace

unsigned maskOf(store::ConsoleRole role) {
  switch (role) {
    case store::ConsoleRole::kAdmin: return kAdminOnly;
    case store::ConsoleRole::kHelpdesk: return kHelpdeskToo;
    case store::ConsoleRole::kAuditor: return kAuditorToo;
  }
  return 0;
}

const char* cookieName(bool secure) {
  return secure ? "__Host-quorvin_console" : "quorvin_console";
}

const std::vector<ConsoleRoute>& consoleRoutes() {
  // clang-format off
  static const std::vector<ConsoleRoute> table{
      {"GET", "/console/api/session", kEveryRole, false, "session", false, showSession},
      {"POST", "/console/api/logout", kEveryRole, true, "logout", true, logout},
      {"GET", "/console/api/tokens", kEveryRole, false, "search tokens", false, searchTokens},
      {"GET", "/console/api/tokens/{}", kEveryRole, false, "view token", true, showToken},
      {"POST", "/console/api/tokens/{}/unlock", kChangers, true, "unlock", true, unlockToken},
      {"POST", "/console/api/tokens/{}/disable", kChangers, true, "disable", true, disableToken},
      {"POST", "/console/api/tokens/{}/enable", kChangers, true, "enable", true, enableToken},
      {"DELETE", "/console/api/tokens/{}", kAdminOnly, true, "delete token", true, deleteToken},
      {"GET", "/console/api/audit", kReaders, false, "read audit", false, showAudit},
      {"GET", "/console/api/accounts", kAdminOnly, false, "list accounts", false, listAccounts},
      {"POST", "/console/api/accounts", kAdminOnly, true, "add account", true, addAccount},
      {"POST", "/console/api/accounts/{}/role", kAdminOnly, true, "set role", true, setRole},
      {"POST", "/console/api/accounts/{}/password", kAdminOnly, true, "set password", true,
       setPassword},
      {"DELETE", "/console/api/accounts/{}", kAdminOnly, true, "remove account", true,
       removeAccount},
  };
  // clang-format on
  return table;
}

void handleConsoleApi(const ConsoleContext& context, const ConsoleRequest& request,
                      ConsoleAnswer& answer) {
  answer = ConsoleAnswer{};
  if (request.path == "/console/api/login") {
    if (request.method != "POST") {
      refuse(answer, 405, "method not allowed here");
      return;
    }
    login(context, request, answer);
    return;
  }
  const ConsoleRoute* route = nullptr;
  bool pathKnown = false;
  std::string segment;
  for (const ConsoleRoute& candidate : consoleRoutes()) {
    std::string matched;
    if (!matchRoute(candidate.path, request.path, matched)) continue;
    pathKnown = true;
    if (request.method != candidate.method) continue;
    route = &candidate;
    segment = std::move(matched);
    break;
  }
  if (route == nullptr) {
    refuse(answer, pathKnown ? 405 : 404, pathKnown ? "method not allowed here" : "no such endpoint");
    return;
  }
  const std::optional<Session> session =
      context.sessions->find(request.cookie, context.monotonicNow());
  if (!session) {
    refuse(answer, 401, "not logged in, or the session has ended");
    return;
  }
  const std::shared_ptr<const KeyHolder> key = currentKey(*context.secrets);
  store::Store store;
  std::string error;
  if (key == nullptr || !openConsoleStore(context, *key, store)) {
    refuse(answer, 503, "the store is unavailable");
    return;
  }
  Call call{context, request, answer, store, *key, {}, segment, "", "", "done"};
  switch (store::readAccount(store, key->ring(), session->account, call.account, error)) {
    case store::StoreStatus::kOk: break;
    case store::StoreStatus::kError: refuse(answer, 503, "the store is unavailable"); return;
    default:
      // Removed or damaged since the login: the session ends with it.
      context.sessions->close(request.cookie);
      refuse(answer, 401, "not logged in, or the session has ended");
      return;
  }
  const store::ConsoleAction action{call.account.name, store::roleName(call.account.role),
                                    route->action, ""};
  if (route->change &&
      (request.fetchSite == "cross-site" || !sameSecret(request.csrf, session->csrf))) {
    appendEvent(context, store, request,
                store::ConsoleAction{action.account, action.role, action.action, "-"}, "",
                "refused (no CSRF token)");
    refuse(answer, 403, "this change needs the session's CSRF token");
    return;
  }
  if ((route->roles & maskOf(call.account.role)) == 0) {
    appendEvent(context, store, request,
                store::ConsoleAction{action.account, action.role, action.action, "-"}, "",
                "refused (role)");
    refuse(answer, 403, "the account's role does not allow this");
    return;
  }
  route->run(call);
  if (route->logged)
    appendEvent(context, store, request,
                store::ConsoleAction{action.account, action.role, action.action, call.target},
                call.token, call.outcome);
}

}  // namespace quorvin::service::console
