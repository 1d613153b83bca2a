// Commands on users and the tokens they own: assign, unassign, label and
// user. A user is a login name (the token-id rule); a token of no user is
// its own.
#include <map>

#include <nlohmann/json.hpp>

#include "src/primitives/secure.h"
#include "store/export_line.h"
#include "store/row_binding.h"
#include "store/token_kind.h"
#include "store/backup_codes.h"
#include "store/user_row.h"
#include "settings/number_text.h"
#include "tools/cli/context.h"

namespace quorvin::tool {

using settings::parseInteger;

namespace {

int changeOwner(ToolContext& context, const std::string& token, const std::string& owner) {
  if (!owner.empty() && !isValidTokenId(owner))
    return fail(context, "not a valid user name: " + owner + " (" + kTokenIdRule + ")");
  RecordKey key;
  ScopedWipe<RecordKey> wipeKey(key);
  Store store;
  std::string error;
  if (!openForChange(context, key, store, error)) return fail(context, error);
  switch (setOwner(store, key, token, owner, error)) {
    case StoreStatus::kOk: break;
    case StoreStatus::kNotFound: return fail(context, "unknown token " + token);
    case StoreStatus::kDamaged: return fail(context, damagedRowMessage(token));
    default: return fail(context, error);
  }
  if (owner.empty())
    std::fprintf(context.out, "unassigned %s (its own user)\n", token.c_str());
  else
    std::fprintf(context.out, "assigned %s to %s\n", token.c_str(), owner.c_str());
  return kExitOk;
}

}  // namespace

bool isValidLabel(const std::string& label) {
  if (label.empty() || label.size() > kLongestLabel) return false;
  for (const char c : label)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  return true;
}

int runAssign(ToolContext& context, const Arguments& args) {
  return changeOwner(context, args.positional[0], args.positional[1]);
}

int runUnassign(ToolContext& context, const Arguments& args) {
  return changeOwner(context, args.positional[0], "");
}

int runLabel(ToolContext& context, const Arguments& args) {
  const std::string& token = args.positional[0];
  const std::string& label = args.positional[1];
  if (!isValidLabel(label))
    return fail(context, "a label holds 1 to " + std::to_string(kLongestLabel) +
                             " bytes and no control character");
  RecordKey key;
  ScopedWipe<RecordKey> wipeKey(key);
  Store store;
  std::string error;
  if (!openForChange(context, key, store, error)) return fail(context, error);
  switch (setLabel(store, key, token, label, error)) {
    case StoreStatus::kOk: break;
    case StoreStatus::kNotFound: return fail(context, "unknown token " + token);
    case StoreStatus::kDamaged: return fail(context, damagedRowMessage(token));
    default: return fail(context, error);
  }
  std::fprintf(context.out, "labelled %s\n", token.c_str());
  return kExitOk;
}

bool ownsTokens(ToolContext& context, const std::string& name, bool& owned, int& status) {
  Store store;
  std::string error;
  if (!openContextStore(context, StoreAccess::kRead, nullptr, store, error) ||
      !hasOwnedTokens(store, name, owned, error)) {
    status = fail(context, error);
    return false;
  }
  return true;
}

int runBackupCodes(ToolContext& context, const Arguments& args) {
  const std::string& user = args.positional[0];
  int64_t count = kBackupCodesByDefault;
  if (const std::string* text = args.value("count");
      text != nullptr && !parseInteger(*text, 1, kMostBackupCodes, count))
    return fail(context, "--count wants a number from 1 to " + std::to_string(kMostBackupCodes));
  bool owned = false;
  if (int status = 0; !ownsTokens(context, user, owned, status)) return status;
  if (!owned)
    return fail(context, "user " + user + " owns no token (assign TOKEN " + user + " first)");
  std::vector<std::string> codes;
  std::vector<std::string> digests;
  struct WipeCodes {
    std::vector<std::string>& codes;
    ~WipeCodes() { quorvin::store::wipeCodes(codes); }
  } wipe{codes};
  RecordKey key;
  ScopedWipe<RecordKey> wipeKey(key);
  Store store;
  std::string error;
  if (!openForChange(context, key, store, error)) return fail(context, error);
  if (!makeBackupCodes(key, user, static_cast<int>(count), codes, digests))
    return fail(context, "the operating system's random source failed");
  // The new set replaces any earlier one at once, in one transaction.
  switch (changeUser(store, key, user, [&](UserRow& row) { row.backupCodes = digests; }, error)) {
    case StoreStatus::kOk: break;
    case StoreStatus::kDamaged: return fail(context, "the row of user " + user + " is damaged");
    default: return fail(context, error);
  }
  for (const std::string& code : codes) std::fprintf(context.out, "%s\n", code.c_str());
  return kExitOk;
}

int runUser(ToolContext& context, const Arguments& args) {
  const std::string& user = args.positional[0];
  if (!isValidTokenId(user))
    return fail(context, "not a valid user name: " + user + " (" + kTokenIdRule + ")");
  RecordKey key;
  ScopedWipe<RecordKey> wipeKey(key);
  std::string error;
  if (!loadKey(context, key, error)) return fail(context, error);
  ThrottlePolicy policy;
  Store store;
  if (!loadThrottlePolicy(policy, error) ||
      !openContextStore(context, StoreAccess::kRead, nullptr, store, error))
    return fail(context, error);
  std::vector<TokenRow> rows;
  std::map<std::string, int64_t> accepted;
  if (!userTokens(store, user, rows, error) || !lastAcceptances(store, accepted, error))
    return fail(context, error);
  if (rows.empty()) return fail(context, "unknown user " + user);
  bool owned = false;
  UserRow account;
  account.name = user;
  bool accountBound = true;
  if (!hasOwnedTokens(store, user, owned, error)) return fail(context, error);
  switch (readUser(store, user, account, error)) {
    case StoreStatus::kOk: accountBound = isUserBound(key, account); break;
    case StoreStatus::kNotFound: break;
    default: return fail(context, error);
  }
  const int64_t now = context.now();
  nlohmann::json tokens = nlohmann::json::array();
  for (const TokenRow& row : rows) {
    // An owner is believed only from a bound row: a writer without the key
    // cannot make a token anyone's.
    const bool bound = isBound(key, row);
    const Enrolment& enrolment = row.state.enrolment;
    const auto found = accepted.find(row.token);
    const int64_t refused = secondsRefused(policy, row.state.throttle, now);
    tokens.push_back(
        {{"token", row.token},
         {"label", row.state.label.empty() ? nlohmann::json(nullptr)
                                           : nlohmann::json(row.state.label)},
         {"kind", tokenKindOf(row).name},
         {"state", !bound                ? "damaged"
                   : row.state.disabled ? "disabled"
                   : enrolment.pending() ? (now >= enrolment.expires ? "expired" : "pending")
                                         : "enabled"},
         {"last_accept", found != accepted.end() ? nlohmann::json(formatTime(found->second))
                                                 : nlohmann::json(nullptr)},
         {"failures", row.state.throttle.failures},
         {"refused_until",
          refused > 0 ? nlohmann::json(formatTime(now + refused)) : nlohmann::json(nullptr)},
         {"pin", row.state.pin.set()}});
  }
  // A user that owns tokens has one PIN and one failure count; a token of
  // no user keeps its own.
  const int64_t userRefused = owned ? secondsRefused(policy, account.throttle, now) : 0;
  const nlohmann::json own{
      {"owns_tokens", owned},
      {"damaged", !accountBound},
      {"pin", owned ? account.pin.set() : rows[0].state.pin.set()},
      {"failures", owned ? account.throttle.failures : rows[0].state.throttle.failures},
      {"refused_until",
       userRefused > 0 ? nlohmann::json(formatTime(now + userRefused)) : nlohmann::json(nullptr)},
      {"backup_codes_left", static_cast<int64_t>(account.backupCodes.size())}};
  if (args.has("json")) {
    nlohmann::json out{{"user", user}, {"tokens", tokens}};
    for (const auto& [name, value] : own.items()) out[name] = value;
    std::fprintf(context.out, "%s\n", out.dump(2).c_str());
    return kExitOk;
  }
  std::fprintf(context.out, "user %s%s\n", user.c_str(), accountBound ? "" : " (its row is damaged)");
  std::fprintf(context.out, "PIN %s  failures %lld  backup codes left %zu\n",
               own["pin"].get<bool>() ? "set" : "none",
               static_cast<long long>(own["failures"].get<int64_t>()), account.backupCodes.size());
  for (const nlohmann::json& token : tokens) {
    std::fprintf(context.out, "  %s  %s  %s  %s  failures %lld  last accept %s  PIN %s\n",
                 token["token"].get<std::string>().c_str(),
                 token["label"].is_null() ? "-" : token["label"].get<std::string>().c_str(),
                 token["kind"].get<std::string>().c_str(),
                 token["state"].get<std::string>().c_str(),
                 static_cast<long long>(token["failures"].get<int64_t>()),
                 token["last_accept"].is_null() ? "never"
                                                : token["last_accept"].get<std::string>().c_str(),
                 token["pin"].get<bool>() ? "set" : "none");
  }
  return kExitOk;
}

}  // namespace quorvin::tool
