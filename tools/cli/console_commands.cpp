// console-account and label: who may use the help desk's console, and the
// names the console finds tokens by. Accounts are bound under the record
// key (store/console_accounts.h), so changing one needs the key, as the
// first admin account is made on the host that holds it.
#include <nlohmann/json.hpp>

#include "store/console_accounts.h"
#include "store/token_search.h"
#include "tools/cli/context.h"
#include "tools/cli/secret_input.h"

namespace quorvin::tool {
namespace {

// Room for the longest password and stray white space.
constexpr std::size_t kPasswordLineLimit = store::kPasswordLongest + 16;

// readNewPassword reads a password (twice on a terminal), checks it and
// hashes it; only the hash leaves.
bool readNewPassword(ToolContext& context, std::string& hash, std::string& error) {
  std::string password;
  ScopedTextWipe wipe(password);
  if (!readTypedSecret(context, "password", true, kPasswordLineLimit, password, error))
    return false;
  if (const std::string problem = store::passwordProblem(password); !problem.empty()) {
    error = problem;
    return false;
  }
  if (!store::hashPassword(password, hash)) {
    error = "the password could not be hashed (no memory or no random salt)";
    return false;
  }
  return true;
}

int accountStatus(ToolContext& context, StoreStatus status, const std::string& name,
                  const std::string& error) {
  switch (status) {
    case StoreStatus::kOk: return kExitOk;
    case StoreStatus::kNotFound: return fail(context, "no console account " + name);
    case StoreStatus::kExists: return fail(context, "the console account " + name + " exists");
    case StoreStatus::kDamaged:
      return fail(context, "the console account " + name +
                               " is damaged or bound under another key; left as it was");
    default: return fail(context, error);
  }
}

std::optional<store::ConsoleRole> roleOption(const Arguments& args) {
  const std::string* text = args.value("role");
  return text == nullptr ? std::nullopt : store::parseRole(*text);
}

int addConsoleAccount(ToolContext& context, const Arguments& args, const std::string& name) {
  const std::optional<store::ConsoleRole> role = roleOption(args);
  const std::string* token = args.value("token");
  if (!role || token == nullptr)
    return fail(context, "add wants --role admin|helpdesk|auditor and --token TOKEN");
  if (!isValidTokenId(name) || !isValidTokenId(*token))
    return fail(context, std::string("an account's name and its token are ") + kTokenIdRule);
  RecordKey key;
  ScopedWipe<RecordKey> wipeKey(key);
  Store store;
  std::string error;
  if (!openForChange(context, key, store, error)) return fail(context, error);
  TokenRow row;
  switch (readToken(store, *token, row, error)) {
    case StoreStatus::kOk: break;
    case StoreStatus::kNotFound: return fail(context, "unknown token " + *token);
    default: return fail(context, error);
  }
  store::ConsoleAccount account{name, *role, *token, {}, context.now()};
  if (!readNewPassword(context, account.passwordHash, error)) return fail(context, error);
  if (const int status = accountStatus(context, store::addAccount(store, key, account, error),
                                       name, error);
      status != kExitOk)
    return status;
  std::fprintf(context.out, "console account %s added: %s, token %s\n", name.c_str(),
               store::roleName(*role), token->c_str());
  return kExitOk;
}

int listConsoleAccounts(ToolContext& context, const Arguments& args) {
  // Listing needs no key; with one, it says which rows are bound.
  LoadedKeys keys;
  std::string ignored;
  const bool haveKeys = loadKeys(context, keys, ignored);
  const store::KeyRing ring = keys.ring();
  Store store;
  std::string error;
  if (!openContextStore(context, StoreAccess::kRead, nullptr, store, error))
    return fail(context, error);
  std::vector<store::ListedAccount> accounts;
  if (!store::listAccounts(store, haveKeys ? &ring : nullptr, accounts, error))
    return fail(context, error);
  const auto state = [&](const store::ListedAccount& listed) {
    return !haveKeys ? "unchecked" : listed.bound ? "bound" : "damaged";
  };
  if (args.has("json")) {
    nlohmann::json out = nlohmann::json::array();
    for (const store::ListedAccount& listed : accounts)
      out.push_back({{"name", listed.account.name},
                     {"role", store::roleName(listed.account.role)},
                     {"token", listed.account.token},
                     {"changed", formatTime(listed.account.changed)},
                     {"binding", state(listed)}});
    std::fprintf(context.out, "%s\n", out.dump(2).c_str());
    return kExitOk;
  }
  for (const store::ListedAccount& listed : accounts)
    std::fprintf(context.out, "%s  %-8s  token %s  changed %s  %s\n",
                 listed.account.name.c_str(), store::roleName(listed.account.role),
                 listed.account.token.c_str(), formatTime(listed.account.changed).c_str(),
                 state(listed));
  return kExitOk;
}

}  // namespace

int runConsoleAccount(ToolContext& context, const Arguments& args) {
  const std::string& action = args.positional[0];
  if (action == "list") {
    if (args.positional.size() != 1) return fail(context, "list takes no name");
    return listConsoleAccounts(context, args);
  }
  if (args.positional.size() != 2)
    return fail(context, "console-account wants add|remove|role|password NAME, or list");
  const std::string& name = args.positional[1];
  if (action == "add") return addConsoleAccount(context, args, name);
  if (action != "remove" && action != "role" && action != "password")
    return fail(context, "console-account wants add, list, remove, role or password");
  RecordKey key;
  ScopedWipe<RecordKey> wipeKey(key);
  Store store;
  std::string error;
  if (action == "remove") {
    // Removing takes no key: a store writer can always delete rows.
    if (!openContextStore(context, StoreAccess::kChange, nullptr, store, error))
      return fail(context, error);
    if (const int status =
            accountStatus(context, store::removeAccount(store, name, error), name, error);
        status != kExitOk)
      return status;
    std::fprintf(context.out, "console account %s removed\n", name.c_str());
    return kExitOk;
  }
  if (action == "role") {
    const std::optional<store::ConsoleRole> role = roleOption(args);
    if (!role) return fail(context, "role wants --role admin|helpdesk|auditor");
    if (!openForChange(context, key, store, error)) return fail(context, error);
    if (const int status = accountStatus(
            context, store::setAccountRole(store, key, name, *role, context.now(), error), name,
            error);
        status != kExitOk)
      return status;
    std::fprintf(context.out, "console account %s is now %s\n", name.c_str(),
                 store::roleName(*role));
    return kExitOk;
  }
  std::string hash;
  if (!readNewPassword(context, hash, error)) return fail(context, error);
  if (!openForChange(context, key, store, error)) return fail(context, error);
  if (const int status = accountStatus(
          context, store::setAccountPassword(store, key, name, hash, context.now(), error), name,
          error);
      status != kExitOk)
    return status;
  std::fprintf(context.out, "password of console account %s changed\n", name.c_str());
  return kExitOk;
}

}  // namespace quorvin::tool
