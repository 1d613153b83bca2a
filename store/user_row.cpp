#include "store/user_row.h"

#include <limits>
#include <sstream>

#include "store/binding_frame.h"
#include "store/transaction.h"

namespace quorvin::store {
namespace {

std::string joined(const std::vector<std::string>& codes) {
  std::string out;
  for (const std::string& code : codes) {
    if (!out.empty()) out += ' ';
    out += code;
  }
  return out;
}

SqlValue optionalText(const std::string& text) { return text.empty() ? sqlNull() : sqlText(text); }

}  // namespace

std::string userBindingOf(const RecordKey& key, const UserRow& user) {
  std::string message;
  frameField(message, user.name);
  frameNumber(message, user.throttle.failures);
  frameNumber(message, user.throttle.lastFailure);
  frameField(message, user.throttle.lastWrong);
  frameField(message, user.pin.hash);
  frameNumber(message, user.pin.changedAt);
  frameNumber(message, static_cast<int64_t>(user.backupCodes.size()));
  for (const std::string& code : user.backupCodes) frameField(message, code);
  // Rows from before generations frame as before (user_row.h).
  if (user.generation != 0) {
    frameField(message, "generation");
    frameNumber(message, user.generation);
  }
  return bindingText(key, "quorvin store user binding", message);
}

bool isUserBound(const RecordKey& key, const UserRow& user) {
  return bindingHolds(user.binding, userBindingOf(key, user));
}

SqlStatement userRead(const Store& store, const std::string& name, bool locked) {
  return SqlStatement{
      std::string(kUserColumns) + " WHERE name = $1" +
          (locked ? store.connection.backend->lockRows : ""),
      {sqlText(name)}};
}

StoreStatus userFrom(const std::vector<SqlRow>& rows, UserRow& user) {
  if (rows.empty()) return StoreStatus::kNotFound;
  const SqlRow& row = rows[0];
  user = UserRow{};
  user.name = row[0].value_or("");
  user.throttle = ThrottleState{integerOf(row[1]).value_or(0), integerOf(row[2]).value_or(0),
                                row[3].value_or("")};
  user.pin = TokenPin{row[4].value_or(""), integerOf(row[5]).value_or(0)};
  std::istringstream codes(row[6].value_or(""));
  for (std::string code; codes >> code;) user.backupCodes.push_back(code);
  user.binding = row[7].value_or("");
  user.generation = integerOf(row[8]).value_or(0);
  return StoreStatus::kOk;
}

SqlStatement userWrite(const RecordKey& key, const UserRow& user) {
  return SqlStatement{
      "INSERT INTO users (name, failures, last_failure, last_wrong, pin_hash, pin_changed,"
      " backup_codes, binding, generation) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)"
      " ON CONFLICT (name) DO UPDATE SET failures = excluded.failures,"
      " last_failure = excluded.last_failure, last_wrong = excluded.last_wrong,"
      " pin_hash = excluded.pin_hash, pin_changed = excluded.pin_changed,"
      " backup_codes = excluded.backup_codes, binding = excluded.binding,"
      " generation = excluded.generation",
      {sqlText(user.name), sqlInteger(user.throttle.failures),
       sqlInteger(user.throttle.lastFailure), optionalText(user.throttle.lastWrong),
       optionalText(user.pin.hash), sqlInteger(user.pin.changedAt),
       optionalText(joined(user.backupCodes)), sqlText(userBindingOf(key, user)),
       sqlInteger(user.generation)}};
}

void advanceUserGeneration(UserRow& user) {
  // A row at the top of the range is a store edited by hand; it stays there,
  // so an older copy still reads as one.
  if (user.generation < std::numeric_limits<int64_t>::max()) ++user.generation;
}

StoreStatus readUser(Store& store, const std::string& name, UserRow& user, std::string& error) {
  const SqlStatement read = userRead(store, name, false);
  std::vector<SqlRow> rows;
  if (!run(store, read.sql, read.params, &rows, error)) return StoreStatus::kError;
  return userFrom(rows, user);
}

StoreStatus changeUser(Store& store, const RecordKey& key, const std::string& name,
                       const std::function<void(UserRow& user)>& change, std::string& error) {
  Transaction transaction(store);
  if (!transaction.begin(error)) return StoreStatus::kError;
  const SqlStatement read = userRead(store, name, true);
  std::vector<SqlRow> rows;
  if (!run(store, read.sql, read.params, &rows, error)) return StoreStatus::kError;
  UserRow user;
  if (userFrom(rows, user) == StoreStatus::kNotFound) {
    user = UserRow{};
    user.name = name;
  } else if (!isUserBound(key, user)) {
    return StoreStatus::kDamaged;
  }
  change(user);
  advanceUserGeneration(user);
  const SqlStatement write = userWrite(key, user);
  if (!run(store, write.sql, write.params, nullptr, error) || !transaction.commit(error))
    return StoreStatus::kError;
  return StoreStatus::kOk;
}

bool hasOwnedTokens(Store& store, const std::string& name, bool& owned, std::string& error) {
  std::vector<SqlRow> rows;
  if (!run(store, "SELECT id FROM tokens WHERE owner = $1 LIMIT 1", {sqlText(name)}, &rows, error))
    return false;
  owned = !rows.empty();
  return true;
}

}  // namespace quorvin::store
