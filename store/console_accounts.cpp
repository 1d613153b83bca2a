#include "store/console_accounts.h"

#include "store/binding_frame.h"
#include "store/pin.h"
#include "store/token_id.h"
#include "store/transaction.h"

namespace quorvin::store {
namespace {

// The binding frames every field with its length, so no two accounts frame
// alike; its key has a label of its own, so it is never a token row's.
std::string accountBinding(const RecordKey& key, const ConsoleAccount& account) {
  std::string message;
  frameField(message, account.name);
  frameField(message, roleName(account.role));
  frameField(message, account.token);
  frameField(message, account.passwordHash);
  frameBareNumber(message, account.changed);
  return bindingText(key, "quorvin console account binding", message);
}

bool boundUnder(const RecordKey* key, const ConsoleAccount& account, const std::string& binding) {
  return key != nullptr && bindingHolds(binding, accountBinding(*key, account));
}

bool boundInRing(const KeyRing& keys, const ConsoleAccount& account, const std::string& binding) {
  return boundUnder(keys.current, account, binding) || boundUnder(keys.previous, account, binding);
}

constexpr char kAccountColumns[] =
    "SELECT name, role, token, password_hash, changed, binding FROM console_accounts";

// A row whose role is not one this version knows reads as damaged: its
// role is never guessed.
bool accountOf(const SqlRow& row, ConsoleAccount& account, std::string& binding) {
  const std::optional<ConsoleRole> role = parseRole(row[1].value_or(""));
  account = ConsoleAccount{row[0].value_or(""), role.value_or(ConsoleRole::kAuditor),
                           row[2].value_or(""), row[3].value_or(""),
                           integerOf(row[4]).value_or(0)};
  binding = row[5].value_or("");
  return role.has_value();
}

bool writeAccount(Store& store, const RecordKey& key, const ConsoleAccount& account,
                  std::string& error) {
  return run(store,
             "UPDATE console_accounts SET role = $1, token = $2, password_hash = $3, changed = $4,"
             " binding = $5 WHERE name = $6",
             {sqlText(roleName(account.role)), sqlText(account.token),
              sqlText(account.passwordHash), sqlInteger(account.changed),
              sqlText(accountBinding(key, account)), sqlText(account.name)},
             nullptr, error);
}

template <typename Change>
StoreStatus changeAccount(Store& store, const RecordKey& key, const std::string& name,
                          Change change, std::string& error) {
  Transaction transaction(store);
  if (!transaction.begin(error)) return StoreStatus::kError;
  std::vector<SqlRow> rows;
  if (!run(store, std::string(kAccountColumns) + " WHERE name = $1" +
                      store.connection.backend->lockRows,
           {sqlText(name)}, &rows, error))
    return StoreStatus::kError;
  if (rows.empty()) return StoreStatus::kNotFound;
  ConsoleAccount account;
  std::string binding;
  if (!accountOf(rows[0], account, binding) || !boundUnder(&key, account, binding))
    return StoreStatus::kDamaged;
  change(account);
  if (!writeAccount(store, key, account, error) || !transaction.commit(error))
    return StoreStatus::kError;
  return StoreStatus::kOk;
}

}  // namespace

const char* roleName(ConsoleRole role) {
  switch (role) {
    case ConsoleRole::kAdmin: return "admin";
    case ConsoleRole::kHelpdesk: return "helpdesk";
    case ConsoleRole::kAuditor: return "auditor";
  }
  return "auditor";
}

std::optional<ConsoleRole> parseRole(std::string_view text) {
  if (text == "admin") return ConsoleRole::kAdmin;
  if (text == "helpdesk") return ConsoleRole::kHelpdesk;
  if (text == "auditor") return ConsoleRole::kAuditor;
  return std::nullopt;
}

std::string passwordProblem(std::string_view password) {
  if (password.size() < kPasswordShortest)
    return "a password has at least " + std::to_string(kPasswordShortest) + " characters";
  if (password.size() > kPasswordLongest)
    return "a password has at most " + std::to_string(kPasswordLongest) + " characters";
  for (const char c : password)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return "a password holds no control characters";
  return "";
}

bool hashPassword(std::string_view password, std::string& encoded) {
  return hashPin(password, encoded);
}

bool passwordMatches(const std::string& encoded, std::string_view password) {
  return pinMatches(encoded, password);
}

StoreStatus addAccount(Store& store, const RecordKey& key, const ConsoleAccount& account,
                       std::string& error) {
  if (!isValidTokenId(account.name) || !isValidTokenId(account.token)) {
    error = "an account's name and token follow the token-id rule";
    return StoreStatus::kError;
  }
  std::vector<SqlRow> rows;
  if (!run(store,
           "INSERT INTO console_accounts (name, role, token, password_hash, changed, binding)"
           " VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT (name) DO NOTHING RETURNING name",
           {sqlText(account.name), sqlText(roleName(account.role)), sqlText(account.token),
            sqlText(account.passwordHash), sqlInteger(account.changed),
            sqlText(accountBinding(key, account))},
           &rows, error))
    return StoreStatus::kError;
  return rows.empty() ? StoreStatus::kExists : StoreStatus::kOk;
}

StoreStatus readAccount(Store& store, const KeyRing& keys, const std::string& name,
                        ConsoleAccount& account, std::string& error) {
  std::vector<SqlRow> rows;
  if (!run(store, std::string(kAccountColumns) + " WHERE name = $1", {sqlText(name)}, &rows,
           error))
    return StoreStatus::kError;
  if (rows.empty()) return StoreStatus::kNotFound;
  std::string binding;
  if (!accountOf(rows[0], account, binding) || !boundInRing(keys, account, binding)) {
    account = ConsoleAccount{};
    return StoreStatus::kDamaged;
  }
  return StoreStatus::kOk;
}

bool listAccounts(Store& store, const KeyRing* keys, std::vector<ListedAccount>& accounts,
                  std::string& error) {
  std::vector<SqlRow> rows;
  if (!run(store, std::string(kAccountColumns) + " ORDER BY name", {}, &rows, error)) return false;
  for (const SqlRow& row : rows) {
    ListedAccount listed;
    std::string binding;
    const bool known = accountOf(row, listed.account, binding);
    listed.bound = known && keys != nullptr && boundInRing(*keys, listed.account, binding);
    listed.account.passwordHash.clear();  // a listing never carries it
    accounts.push_back(std::move(listed));
  }
  return true;
}

StoreStatus removeAccount(Store& store, const std::string& name, std::string& error) {
  std::vector<SqlRow> rows;
  if (!run(store, "DELETE FROM console_accounts WHERE name = $1 RETURNING name", {sqlText(name)},
           &rows, error))
    return StoreStatus::kError;
  return rows.empty() ? StoreStatus::kNotFound : StoreStatus::kOk;
}

StoreStatus setAccountRole(Store& store, const RecordKey& key, const std::string& name,
                           ConsoleRole role, int64_t now, std::string& error) {
  return changeAccount(
      store, key, name,
      [&](ConsoleAccount& account) {
        account.role = role;
        account.changed = now;
      },
      error);
}

StoreStatus setAccountPassword(Store& store, const RecordKey& key, const std::string& name,
                               const std::string& hash, int64_t now, std::string& error) {
  return changeAccount(
      store, key, name,
      [&](ConsoleAccount& account) {
        account.passwordHash = hash;
        account.changed = now;
      },
      error);
}

}  // namespace quorvin::store
