/*
 * Takes a console request from its path to its answer. Login is handled apart, since it has no
 * session yet; any other path is looked up in the route table, and then the session, the store,
 * the account, the CSRF token and the role are checked in that order. Only then does the route's
 * handler run, on a Call that carries the request, the open store and the fields of the event. The
 * handler fills the answer and those fields, and the event is written after it returns. Each check
 * that fails answers at once, so a handler can rely on all the earlier ones.
 */
#include "service/console/console_api.h"

#include <utility>

#include "service/console/console_call.h"
#include "service/console/device_routes.h"
#include "store/console_audit.h"

namespace quorvin::service::console {

namespace {

// matchRoute compares |path| with a route's pattern, "{}" matching one
// segment of token-id characters, written to |segment|.
bool matchRoute(std::string_view pattern, std::string_view path, std::string& segment) {
  const std::size_t hole = pattern.find("{}");
  if (hole == std::string_view::npos) return pattern == path;
  const std::string_view before = pattern.substr(0, hole);
  const std::string_view after = pattern.substr(hole + 2);
  // The length test comes first: it keeps the segment from being empty and the two fixed parts
  // from overlapping. For "/console/api/tokens/{}/unlock" these are 20 and 7 characters, so
  // "/console/api/tokens/T1/unlock", with 29, leaves a middle of 2, "T1", while
  // "/console/api/tokens/unlock", with 26, is no match.
  if (path.size() <= before.size() + after.size() || path.substr(0, before.size()) != before ||
      path.substr(path.size() - after.size()) != after)
    return false;
  const std::string_view middle =
      path.substr(before.size(), path.size() - before.size() - after.size());
  // Without this, "/console/api/tokens/{}" would also match "/console/api/tokens/T1/unlock", with
  // "T1/unlock" as its segment. The token-id rule itself is applied later, in namedSegment.
  if (middle.find('/') != std::string_view::npos) return false;
  segment = std::string(middle);
  return true;
}

}  // namespace

// One bit for each role, to be tested against a route's mask. A value outside the enum gives 0,
// which no mask admits.
unsigned maskOf(store::ConsoleRole role) {
  switch (role) {
    case store::ConsoleRole::kAdmin: return kAdminOnly;
    case store::ConsoleRole::kHelpdesk: return kHelpdeskToo;
    case store::ConsoleRole::kAuditor: return kAuditorToo;
  }
  return 0;
}

// Browsers reject a __Host- cookie that lacks Secure, so over plain HTTP the name has to be the
// bare one.
const char* cookieName(bool secure) {
  return secure ? "__Host-quorvin_console" : "quorvin_console";
}

// Built once, on the first call, and kept for the program's life, so handleConsoleApi may hold a
// pointer to a row. A path may stand in several rows with different methods. A new route that
// changes something must set the change flag, or its CSRF token is not checked.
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
      {"GET", "/console/api/users/{}", kEveryRole, false, "view user", true, showUser},
      {"POST", "/console/api/users/{}/unlock", kChangers, true, "unlock user", true, unlockUser},
      {"POST", "/console/api/users/{}/pin", kChangers, true, "set PIN", true, setUserPin},
      {"POST", "/console/api/users/{}/pin/clear", kChangers, true, "clear PIN", true,
       clearUserPin},
      {"POST", "/console/api/users/{}/backup-codes", kChangers, true, "issue backup codes", true,
       issueBackupCodes},
      {"POST", "/console/api/tokens/{}/resync", kChangers, true, "resynchronise", true,
       resyncToken},
      {"POST", "/console/api/tokens/{}/replace", kChangers, true, "replace device", true,
       replaceDevice},
      {"POST", "/console/api/bulk", kChangers, true, "bulk change", true, bulkChange},
      {"POST", "/console/api/enrolments", kAdminOnly, true, "bulk enrol", true, bulkEnrol},
      {"GET", "/console/api/keys", kAdminOnly, false, "key status", true, keyStatus},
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
  // Cleared first: routes that answer 204 set only the status and count on an empty body.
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
    // Remembers that the path exists, though perhaps under another method, and the search goes on
    // because a later row may have it. PUT on a token's path thus ends in 405, an unknown path in
    // 404.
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
  // Looked up before the store is opened, so a request without a live session costs no store
  // connection.
  const std::optional<Session> session =
      context.sessions->find(request.cookie, context.monotonicNow());
  if (!session) {
    refuse(answer, 401, "not logged in, or the session has ended");
    return;
  }
  // This shared pointer keeps the keys alive until the request ends; the Call below holds only a
  // reference to them.
  const std::shared_ptr<const KeyHolder> key = currentKey(*context.secrets);
  store::Store store;
  std::string error;
  if (key == nullptr || !openConsoleStore(context, *key, store)) {
    refuse(answer, 503, "the store is unavailable");
    return;
  }
  store::ConsoleAccount account;
  // Read for each request and not kept in the session, so a removal or a new role takes effect at
  // the next one. An error of the store leaves the session open, since it says nothing about the
  // account.
  switch (store::readAccount(store, key->ring(), session->account, account, error)) {
    case store::StoreStatus::kOk: break;
    case store::StoreStatus::kError: refuse(answer, 503, "the store is unavailable"); return;
    default:
      // Removed or damaged since the login: the session ends with it.
      context.sessions->close(request.cookie);
      refuse(answer, 401, "not logged in, or the session has ended");
      return;
  }
  // The account is moved into the Call here; from this point only call.account may be read.
  Call call{context, request, answer, store, *key, std::move(account), segment, "", "", "done"};
  const store::ConsoleAction action{call.account.name, store::roleName(call.account.role),
                                    route->action, ""};
  // A request the browser marks as cross-site is refused even with the right token. Routes that
  // only read skip this check.
  if (route->change &&
      (request.fetchSite == "cross-site" || !sameSecret(request.csrf, session->csrf))) {
    appendEvent(context, store, request,
                store::ConsoleAction{action.account, action.role, action.action, "-"}, "",
                "refused (no CSRF token)");
    refuse(answer, 403, "this change needs the session's CSRF token");
    return;
  }
  // An auditor's bit is 4 and kChangers is 1 | 2 = 3, so 3 & 4 = 0 and the change is refused. The
  // event's target is "-" because no handler has yet worked out what the request was about.
  if ((route->roles & maskOf(call.account.role)) == 0) {
    appendEvent(context, store, request,
                store::ConsoleAction{action.account, action.role, action.action, "-"}, "",
                "refused (role)");
    refuse(answer, 403, "the account's role does not allow this");
    return;
  }
  route->run(call);
  // A logged route's failures are recorded too, with the outcome its handler left, such as "not
  // found".
  if (route->logged)
    appendEvent(context, store, request,
                store::ConsoleAction{action.account, action.role, action.action, call.target},
                call.token, call.outcome);
}

}  // namespace quorvin::service::console
