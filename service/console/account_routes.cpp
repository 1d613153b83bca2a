// The console accounts' routes, for admins: list, add, role, password,
// remove. A password change or removal ends the account's sessions.
#include "service/console/console_call.h"

#include "store/console_accounts.h"
#include "store/token_id.h"
#include "store/verification.h"

namespace quorvin::service::console {

// A row that could not be verified does not fail the listing: it is shown with the others and
// marked "damaged" when listed.bound is false. Only an error of the store itself ends in 503.
void listAccounts(Call& call) {
  std::vector<store::ListedAccount> accounts;
  std::string error;
  const store::KeyRing ring = call.key.ring();
  if (!store::listAccounts(call.store, &ring, accounts, error)) {
    storeDone(call, store::StoreStatus::kError, "account");
    return;
  }
  // Made an array at the start, so that a store without accounts answers [] and not null, which is
  // what a default Json would print.
  Json shown = Json::array();
  for (const store::ListedAccount& listed : accounts)
    shown.push_back({{"name", listed.account.name},
                     {"role", store::roleName(listed.account.role)},
                     {"token", listed.account.token},
                     {"damaged", !listed.bound}});
  reply(call.answer, 200, {{"accounts", shown}});
}

namespace {

// On false the answer and the event's outcome are already set, so the caller just returns. An
// unsuitable password gives 400 with the rule it broke; a hash that could not be made gives 503,
// through storeDone's default case.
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

}  // namespace

void addAccount(Call& call) {
  BodyFields fields;
  if (!bodyFields(call, {"name", "role", "token", "password"}, fields)) return;
  // Set before the checks below, so that a refused request's event still names the account it was
  // about.
  call.target = "account " + fields["name"];
  const std::optional<store::ConsoleRole> role = store::parseRole(fields["role"]);
  if (!isValidTokenId(fields["name"]) || !isValidTokenId(fields["token"]) || !role) {
    call.outcome = "malformed";
    refuse(call.answer, 400, "name and token follow the token-id rule; role: admin, helpdesk or auditor");
    return;
  }
  store::TokenRow row;
  std::string error;
  // The account's token must already be in the store. The word "token" makes a missing one answer
  // "no such token", which tells it apart from trouble with the account itself.
  if (!storeDone(call, store::readToken(call.store, fields["token"], row, error), "token")) return;
  store::ConsoleAccount account{fields["name"], *role, fields["token"], {},
                                readClock(call.context.clock)};
  if (!newPasswordHash(call, fields["password"], account.passwordHash)) return;
  // A name already taken comes back as kExists and is answered 409 by storeDone.
  if (!storeDone(call, store::addAccount(call.store, call.key.keys.current, account, error),
                 "account"))
    return;
  reply(call.answer, 201, {{"name", account.name}, {"role", store::roleName(account.role)}});
}

namespace {

// The segment is an account's name, not a token id, so the false keeps it out of the event's token
// field.
bool accountSegment(Call& call) { return namedSegment(call, "account", false); }

}  // namespace

// No session is closed here: handleConsoleApi reads the account afresh for each request, so the
// new role holds from the account's next request on.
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
  // The sessions are closed only after the store has taken the new hash. If the write fails, the
  // old password still stands and nobody is logged out.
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
  // After the row is gone, a session of this account would also be ended by handleConsoleApi,
  // which closes it when the account cannot be read.
  call.context.sessions->closeAccount(call.segment);
  call.answer.status = 204;
}

}  // namespace quorvin::service::console
