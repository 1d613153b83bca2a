#include "store/store.h"

#include <cstring>

#include "oath/oath_record_envelope.h"
#include "src/api/verification_engine.h"
#include "src/primitives/secure.h"
#include "store/export_line.h"
#include "store/generation.h"
#include "store/key_ring.h"
#include "store/row_binding.h"
#include "store/row_columns.h"
#include "store/transaction.h"
#include "store/user_row.h"

namespace quorvin::store {
namespace {

// A store's existing records must open under the key a new record is sealed
// with, or under the previous key of a rotation that moves them to it. A few
// rows tell: under another key none opens, while one damaged row must not
// stop every issue.
StoreStatus checkStoreKey(Store& store, const RecordKey& key, const RecordKey* previous,
                          std::string& error) {
  std::vector<SqlRow> rows;
  if (!run(store, selectColumns() + " WHERE binding IS NOT NULL ORDER BY id LIMIT 8", {}, &rows,
           error))
    return StoreStatus::kError;
  if (rows.empty()) return StoreStatus::kOk;
  OpenedRecord opened;
  ScopedWipe<OpenedRecord> wipe(opened);
  for (const SqlRow& sqlRow : rows) {
    const TokenRow row = rowOf(sqlRow);
    // A record of another kind (an OATH token's) is not opened here: its
    // row's binding, keyed under the record key, tells the key as well.
    if (row.recordText.starts_with(oath::kOathRecordPrefix)) {
      if (isBound(key, row) || (previous != nullptr && isBound(*previous, row)))
        return StoreStatus::kOk;
      continue;
    }
    if (openRecordText(key, row.recordText, opened) ||
        (previous != nullptr && openRecordText(*previous, row.recordText, opened)))
      return StoreStatus::kOk;
  }
  return StoreStatus::kWrongKey;
}

}  // namespace

SqlStatement lockedRowRead(const Store& store, const std::string& token) {
  // Every verification reads its row so: the text is made once per backend's
  // way of locking (SQLite's BEGIN IMMEDIATE needs none in the statement).
  static const std::string plain = selectColumns() + " WHERE id = $1";
  const char* lock = store.connection.backend->lockRows;
  return SqlStatement{*lock == '\0' ? plain : plain + lock, {sqlText(token)}};
}

StoreStatus rowFrom(const std::vector<SqlRow>& rows, TokenRow& row) {
  if (rows.empty()) return StoreStatus::kNotFound;
  row = rowOf(rows[0]);
  return StoreStatus::kOk;
}

StoreStatus readLockedRow(Store& store, const std::string& token, TokenRow& row,
                          std::string& error) {
  const SqlStatement read = lockedRowRead(store, token);
  std::vector<SqlRow> rows;
  if (!run(store, read.sql, read.params, &rows, error)) return StoreStatus::kError;
  return rowFrom(rows, row);
}

SqlStatement rowWrite(const RecordKey& key, const TokenRow& row) { return rowUpdate(key, row); }

bool writeRow(Store& store, const RecordKey& key, const TokenRow& row, std::string& error) {
  const SqlStatement write = rowWrite(key, row);
  return run(store, write.sql, write.params, nullptr, error);
}

TokenState initialState(const TokenRecord& record) {
  return TokenState{replayPosition(record), false, ThrottleState{0, 0, {}}};
}

bool openRecordText(const RecordKey& key, std::string_view text, OpenedRecord& opened) {
  return text.size() == kRecordTextLength &&
         openRecord(key, text.data(), opened.plaintext, opened.record) == RecordStatus::kOpened;
}

StoreStatus readToken(Store& store, const std::string& token, TokenRow& row, std::string& error) {
  std::vector<SqlRow> rows;
  if (!run(store, selectColumns() + " WHERE id = $1", {sqlText(token)}, &rows, error))
    return StoreStatus::kError;
  if (rows.empty()) return StoreStatus::kNotFound;
  row = rowOf(rows[0]);
  return StoreStatus::kOk;
}

StoreStatus readBoundRecord(Store& store, const RecordKey& key, const std::string& token,
                            TokenRow& row, OpenedRecord& opened, std::string& error) {
  if (const StoreStatus status = readToken(store, token, row, error); status != StoreStatus::kOk)
    return status;
  if (!isBound(key, row) || !openRecordText(key, row.recordText, opened))
    return StoreStatus::kDamaged;
  return StoreStatus::kOk;
}

StoreStatus insertTokens(Store& store, const RecordKey& key, const std::vector<TokenEntry>& entries,
                         std::size_t& existing, std::string& error, const RecordKey* previous,
                         const std::vector<UserRow>* users) {
  Transaction transaction(store);
  if (!transaction.begin(error)) return StoreStatus::kError;
  if (const StoreStatus status = checkStoreKey(store, key, previous, error);
      status != StoreStatus::kOk)
    return status;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const TokenEntry& entry = entries[i];
    // The store keeps only texts its own sealer could have written.
    if (!isCanonicalRecordText(entry.recordText)) {
      existing = i;
      return StoreStatus::kDamaged;
    }
    TokenRow row{entry.token, entry.recordText, entry.state, {}};
    if (!nextGeneration(store, entry.state.generation, row.state.generation, error))
      return StoreStatus::kError;
    std::vector<SqlRow> rows;
    const SqlStatement insert = rowInsert(key, row);
    if (!run(store, insert.sql, insert.params, &rows, error))
      return StoreStatus::kError;
    if (rows.empty()) {
      existing = i;
      return StoreStatus::kExists;
    }
  }
  for (std::size_t k = 0; users != nullptr && k < users->size(); ++k) {
    std::vector<SqlRow> rows;
    if (!run(store, "SELECT name FROM users WHERE name = $1", {sqlText((*users)[k].name)}, &rows,
             error))
      return StoreStatus::kError;
    if (!rows.empty()) {
      existing = entries.size() + k;
      return StoreStatus::kExists;
    }
    // The line's generation goes on from where the exporting store left it.
    UserRow user = (*users)[k];
    advanceUserGeneration(user);
    const SqlStatement write = userWrite(key, user);
    if (!run(store, write.sql, write.params, nullptr, error)) return StoreStatus::kError;
  }
  return transaction.commit(error) ? StoreStatus::kOk : StoreStatus::kError;
}

StoreStatus replaceToken(Store& store, const RecordKey& key, const std::string& token,
                         const std::string& recordText, std::string& error,
                         const Enrolment& enrolment, const RecordKey* previous) {
  OpenedRecord opened;
  ScopedWipe<OpenedRecord> wipe(opened);
  if (!openRecordText(key, recordText, opened)) return StoreStatus::kDamaged;
  Transaction transaction(store);
  if (!transaction.begin(error)) return StoreStatus::kError;
  if (const StoreStatus status = checkStoreKey(store, key, previous, error);
      status != StoreStatus::kOk)
    return status;
  TokenRow row;
  if (const StoreStatus status = readLockedRow(store, token, row, error);
      status != StoreStatus::kOk)
    return status;
  // The old row is replaced whole, so its binding does not matter; the flag
  // an operator set, and the holder's PIN, stay as they were only when the
  // row is bound.
  const bool bound = isBound(key, row);
  const bool disabled = bound && row.state.disabled;
  TokenPin pin = bound ? row.state.pin : TokenPin{};
  // A replacement (a lost phone's) stays its user's, under its label.
  std::string owner = bound ? row.state.owner : std::string();
  std::string label = row.state.label;
  // Above the old row's own, which a bound row's binding vouches for.
  const int64_t after = bound ? row.state.generation + 1 : 1;
  row.recordText = recordText;
  row.state = initialState(opened.record);
  row.state.disabled = disabled;
  row.state.pin = std::move(pin);
  row.state.owner = std::move(owner);
  row.state.label = std::move(label);
  row.state.enrolment = enrolment;
  if (!nextGeneration(store, after, row.state.generation, error)) return StoreStatus::kError;
  if (!writeRow(store, key, row, error) || !transaction.commit(error)) return StoreStatus::kError;
  return StoreStatus::kOk;
}

bool listUsers(Store& store, std::vector<UserRow>& users, std::string& error) {
  std::vector<SqlRow> found;
  if (!run(store, std::string(kUserColumns) + " ORDER BY name", {}, &found, error))
    return false;
  for (const SqlRow& row : found) {
    UserRow user;
    userFrom({row}, user);
    users.push_back(std::move(user));
  }
  return true;
}

bool listTokens(Store& store, std::vector<TokenRow>& rows, std::string& error) {
  std::vector<SqlRow> found;
  if (!run(store, selectColumns() + " ORDER BY id", {}, &found, error)) return false;
  for (const SqlRow& row : found) rows.push_back(rowOf(row));
  return true;
}

bool setLockWait(Store& store, std::chrono::milliseconds wait, std::string& error) {
  return store.connection.backend->setLockWait(store.connection, wait.count(), error);
}

bool lastAcceptances(Store& store, std::map<std::string, int64_t>& times, std::string& error) {
  // Per token through the (token, id) index, newest first, rather than one
  // pass over a log that may hold years of events.
  std::vector<SqlRow> found;
  if (!run(store,
           "SELECT t.id, (SELECT e.time FROM events e WHERE e.token = t.id"
           " AND e.result IN ('accepted', 'confirmed')"
           " ORDER BY e.id DESC LIMIT 1) FROM tokens t ORDER BY t.id",
           {}, &found, error))
    return false;
  for (const SqlRow& row : found)
    if (const std::optional<int64_t> time = integerOf(row[1]); time.has_value())
      times[row[0].value_or("")] = *time;
  return true;
}

StoreStatus deleteToken(Store& store, const std::string& token, std::string& error) {
  std::vector<SqlRow> rows;
  if (!run(store, "DELETE FROM tokens WHERE id = $1 RETURNING id", {sqlText(token)}, &rows, error))
    return StoreStatus::kError;
  return rows.empty() ? StoreStatus::kNotFound : StoreStatus::kOk;
}

namespace {

// changeRow reads and locks |token|'s row, refuses it unless it is bound,
// lets |change| edit it, and writes it back bound, in one transaction.
template <typename Change>
StoreStatus changeRow(Store& store, const RecordKey& key, const std::string& token, Change change,
                      std::string& error) {
  Transaction transaction(store);
  TokenRow row;
  if (!transaction.begin(error)) return StoreStatus::kError;
  if (const StoreStatus status = readLockedRow(store, token, row, error);
      status != StoreStatus::kOk)
    return status;
  if (!isBound(key, row)) return StoreStatus::kDamaged;
  change(row);
  if (!writeRow(store, key, row, error) || !transaction.commit(error)) return StoreStatus::kError;
  return StoreStatus::kOk;
}

}  // namespace

StoreStatus setDisabled(Store& store, const RecordKey& key, const std::string& token, bool disabled,
                        std::string& error) {
  return changeRow(store, key, token, [&](TokenRow& row) { row.state.disabled = disabled; }, error);
}

StoreStatus setOwner(Store& store, const RecordKey& key, const std::string& token,
                     const std::string& owner, std::string& error) {
  return changeRow(store, key, token, [&](TokenRow& row) { row.state.owner = owner; }, error);
}

StoreStatus setLabel(Store& store, const RecordKey& key, const std::string& token,
                     const std::string& label, std::string& error) {
  return changeRow(store, key, token, [&](TokenRow& row) { row.state.label = label; }, error);
}

bool userTokens(Store& store, const std::string& user, std::vector<TokenRow>& rows,
                std::string& error) {
  std::vector<SqlRow> found;
  if (!run(store,
           selectColumns() + " WHERE owner = $1 OR (id = $1 AND owner IS NULL) ORDER BY id",
           {sqlText(user)}, &found, error))
    return false;
  for (const SqlRow& row : found) rows.push_back(rowOf(row));
  return true;
}

StoreStatus unlockToken(Store& store, const RecordKey& key, const std::string& token,
                        int64_t& cleared, std::string& error) {
  return changeRow(
      store, key, token,
      [&](TokenRow& row) {
        cleared = row.state.throttle.failures;
        row.state.throttle = ThrottleState{0, 0, {}};
      },
      error);
}

StoreStatus setPin(Store& store, const RecordKey& key, const std::string& token,
                   const std::string& hash, int64_t now, std::string& error) {
  return changeRow(store, key, token, [&](TokenRow& row) { row.state.pin = TokenPin{hash, now}; },
                   error);
}

StoreStatus clearPin(Store& store, const RecordKey& key, const std::string& token, int64_t now,
                     bool& hadPin, std::string& error) {
  return changeRow(
      store, key, token,
      [&](TokenRow& row) {
        hadPin = row.state.pin.set();
        // A token that never had one stays as it is: nothing changed.
        if (hadPin) row.state.pin = TokenPin{{}, now};
      },
      error);
}

bool rekeyStore(Store& store, const KeyRing& from, const RecordKey& to, const Clock& clock,
                RekeyReport& report, std::string& error) {
  report = RekeyReport{0, 0, {}};
  Transaction transaction(store);
  std::vector<SqlRow> rows;
  if (!transaction.begin(error) ||
      !run(store, selectColumns() + " ORDER BY id" + store.connection.backend->lockRows,
           {}, &rows, error))
    return false;
  const int64_t now = readClock(clock);
  for (const SqlRow& found : rows) {
    TokenRow row = rowOf(found);
    if (rowKeyOf(KeyRing{&to, nullptr}, row) == RowKey::kCurrent) {
      ++report.alreadyUnder;
      continue;
    }
    const RowKey under = rowKeyOf(from, row);
    if (under == RowKey::kNeither ||
        !resealRow(under == RowKey::kCurrent ? *from.current : *from.previous, to, now, row)) {
      report.untouched.push_back(row.token);
      continue;
    }
    if (!writeRow(store, to, row, error)) return false;
    ++report.resealed;
  }
  std::vector<SqlRow> users;
  if (!run(store,
           std::string(kUserColumns) + " ORDER BY name" + store.connection.backend->lockRows,
           {}, &users, error))
    return false;
  for (const SqlRow& found : users) {
    UserRow user;
    userFrom({found}, user);
    if (isUserBound(to, user)) continue;
    const bool bound = isUserBound(*from.current, user) ||
                       (from.previous != nullptr && isUserBound(*from.previous, user));
    if (!bound) {
      report.usersUntouched.push_back(user.name);
      continue;
    }
    if (!user.backupCodes.empty()) {
      user.backupCodes.clear();
      report.backupCodesDropped.push_back(user.name);
    }
    advanceUserGeneration(user);
    const SqlStatement write = userWrite(to, user);
    if (!run(store, write.sql, write.params, nullptr, error)) return false;
    ++report.usersRebound;
  }
  return transaction.commit(error);
}

bool readEvents(Store& store, const EventFilter& filter, std::vector<Event>& events,
                std::string& error) {
  std::string sql =
      "SELECT time, token, export, result, reason, drift_before, drift_after, front_end, peer,"
      " nas, calling_station, pam_service, pam_rhost, pam_tty, user_name, console_account,"
      " console_role, console_action, console_target FROM events WHERE time >= $1";
  std::vector<SqlValue> params{sqlInteger(filter.since)};
  if (!filter.token.empty()) {
    params.push_back(sqlText(filter.token));
    sql += " AND (token = $" + std::to_string(params.size()) + " OR user_name = $" +
           std::to_string(params.size()) + ")";
  }
  if (filter.failedOnly) sql += " AND result NOT IN ('accepted', 'confirmed')";
  if (filter.consoleOnly) sql += " AND export = 'console'";
  params.push_back(sqlInteger(filter.limit));
  sql += " ORDER BY id DESC LIMIT $" + std::to_string(params.size());
  std::vector<SqlRow> rows;
  if (!run(store, sql, params, &rows, error)) return false;
  for (auto row = rows.rbegin(); row != rows.rend(); ++row) {
    const SqlRow& r = *row;
    Event event{integerOf(r[0]).value_or(0),
                r[1].value_or(""),
                r[2].value_or(""),
                r[3].value_or(""),
                r[4].value_or(""),
                std::nullopt,
                std::nullopt,
                Origin{r[7].value_or(""), r[8].value_or(""), r[9].value_or(""),
                       r[10].value_or(""), r[11].value_or(""), r[12].value_or(""),
                       r[13].value_or("")}};
    event.user = r[14].value_or("");
    if (const auto before = integerOf(r[5])) event.driftBefore = static_cast<int32_t>(*before);
    if (const auto after = integerOf(r[6])) event.driftAfter = static_cast<int32_t>(*after);
    event.console = ConsoleAction{r[15].value_or(""), r[16].value_or(""), r[17].value_or(""),
                                  r[18].value_or("")};
    events.push_back(std::move(event));
  }
  return true;
}

bool pruneEvents(Store& store, int64_t before, int64_t batch, int64_t& deleted,
                 std::string& error) {
  deleted = 0;
  for (;;) {
    Transaction transaction(store);
    std::vector<SqlRow> rows;
    if (!transaction.begin(error) ||
        !run(store,
             "DELETE FROM events WHERE id IN (SELECT id FROM events WHERE time < $1"
             " ORDER BY id LIMIT $2) RETURNING id",
             {sqlInteger(before), sqlInteger(batch)}, &rows, error) ||
        !transaction.commit(error))
      return false;
    deleted += static_cast<int64_t>(rows.size());
    if (static_cast<int64_t>(rows.size()) < batch) return true;
  }
}

}  // namespace quorvin::store
