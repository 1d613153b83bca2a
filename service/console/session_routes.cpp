// The session's routes: logging in with password and passcode, the
// session's own account, and logging out.
#include "service/console/console_call.h"

#include "src/primitives/secure.h"
#include "store/console_audit.h"
#include "store/token_id.h"
#include "store/verification.h"

namespace quorvin::service::console {
namespace {

// The token a login under a name that is no account is verified against:
// outside the token-id rule, so no token is ever called so.
constexpr char kNoAccountToken[] = "-";
static_assert(!isValidTokenId(kNoAccountToken));

}  // namespace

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
  const bool known = found == store::StoreStatus::kOk;
  // Every part is judged, in one order, whatever the others gave, and the
  // answer waits for all of them: first the password's hash (an unknown
  // name's against a stand-in), then the passcode through the store. So a
  // wrong password, a wrong passcode and an unknown name take one path and
  // one time, and nothing answers before the passcode has been judged.
  const bool passwordRight =
      store::passwordMatches(known ? account.passwordHash : "", parsed ? fields["password"] : "");
  std::string passcode = parsed ? fields["passcode"] : "";
  // The passcode goes through the store as any login's does, whether or
  // not the password was right: spent once when it matches, counted against
  // the token when wrong, refused while it is throttled. A passcode that
  // came with a wrong password is spent all the same, so whoever saw or
  // phished it gets one try of a password with it, never a window of
  // retries (docs/console.md). A name that is no account has no token: its
  // passcode goes the same way to kNoAccountToken, which no token can be
  // called, so that it costs what a wrong passcode costs (the store's
  // stand-in verification, one transaction, one event) and nothing is
  // spent or counted.
  const store::Origin origin{"console", request.peer, "", "", "", "", ""};
  store::Attempt attempt{ExportKind::kLogin, store::attemptPasscode(passcode), false, 0};
  attempt.origin = &origin;
  attempt.pinRequired = false;
  attempt.hotpLookAhead = context.hotpLookAhead;
  store::AttemptReport report{};
  const store::StoreStatus verified =
      store::verifyAttempt(store, known ? account.token : kNoAccountToken, attempt, key->ring(),
                           context.clock, context.policy, report, error);
  secureWipe(passcode.data(), passcode.size());
  if (verified == store::StoreStatus::kError) {
    refuse(answer, 503, "the store is unavailable");
    return;
  }
  const bool passcodeAccepted = known && verified == store::StoreStatus::kOk &&
                                report.result == store::AttemptResult::kAccepted;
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

}  // namespace quorvin::service::console
