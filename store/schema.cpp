// Opening a store and bringing its schema up to date.
#include "src/primitives/secure.h"
#include "store/row_binding.h"
#include "store/store.h"
#include "store/transaction.h"

namespace quorvin::store {
namespace {

// The upgrade to schema 3 binds every row whose record opens under the key,
// and starts its replay floor at the record's own replay position.
bool bindEveryRow(Store& store, const RecordKey* key, std::string& error) {
  std::vector<SqlRow> rows;
  if (!run(store, "SELECT id, record_text FROM tokens ORDER BY id", {}, &rows, error)) return false;
  // A store without tokens upgrades without a key, which is how a new store passes through this
  // step.
  if (rows.empty()) return true;
  // Returning false keeps migrate from reaching its commit, so the store is not recorded as
  // version 3 with its rows unbound.
  if (key == nullptr) {
    error =
        "the store is at schema version 2 and its upgrade to version 3 binds every record to its "
        "token, which needs the record key: run the command again with the record key";
    return false;
  }
  OpenedRecord opened;
  ScopedWipe<OpenedRecord> wipe(opened);
  for (const SqlRow& row : rows) {
    TokenRow bound{row[0].value_or(""), row[1].value_or(""), TokenState{0, false, {0, 0, {}}}, {}};
    // A record that does not open keeps a null binding, which isBound later refuses by its length.
    // Its id is reported in leftUnbound and the upgrade goes on with the next row.
    if (!openRecordText(*key, bound.recordText, opened)) {
      store.leftUnbound.push_back(bound.token);
      continue;
    }
    // Only the floor is taken from initialState; its zero failure count must not reach the
    // binding, since the row may already hold another one.
    bound.state.replayFloor = initialState(opened.record).replayFloor;
    // The failure count of the old schema is kept; the last wrong passcode's
    // fingerprint goes with it into the binding.
    std::vector<SqlRow> state;
    if (!run(store, "SELECT failures, last_failure, last_wrong FROM tokens WHERE id = $1",
             {sqlText(bound.token)}, &state, error))
      return false;
    // A null last_wrong becomes the empty string here, just as rowOf reads it later, so the
    // binding computed now matches the one isBound recomputes.
    bound.state.throttle = ThrottleState{integerOf(state[0][0]).value_or(0),
                                         integerOf(state[0][1]).value_or(0), state[0][2].value_or("")};
    // The disabled column is not written: this step has just added it with default 0, which agrees
    // with the false that the binding covers.
    if (!run(store, "UPDATE tokens SET replay_floor = $1, binding = $2 WHERE id = $3",
             {sqlInteger(bound.state.replayFloor), sqlText(bindingOf(*key, bound)),
              sqlText(bound.token)},
             nullptr, error))
      return false;
  }
  return true;
}

// Each step takes the schema from the version before it to its own. Steps are
// never edited once released; a change of schema is a new step.
struct Migration {
  // The schema version the store has once this step is done.
  int version;
  std::vector<const char*> statements;  // "{serial}" stands for Backend::serialKey
  // Runs after the statements, in the same transaction; may be null.
  bool (*convert)(Store& store, const RecordKey* key, std::string& error);
};

const std::vector<Migration>& migrations() {
  static const std::vector<Migration> steps{
      {1,
       {"CREATE TABLE tokens (id TEXT PRIMARY KEY, record_text TEXT NOT NULL)",
        "CREATE TABLE events (id {serial}, time BIGINT NOT NULL, token TEXT NOT NULL,"
        " export TEXT NOT NULL, result TEXT NOT NULL, drift_before INTEGER, drift_after INTEGER)",
        "CREATE INDEX events_by_token ON events (token, id)"},
       nullptr},
      {2,
       {"ALTER TABLE tokens ADD COLUMN failures BIGINT NOT NULL DEFAULT 0",
        "ALTER TABLE tokens ADD COLUMN last_failure BIGINT NOT NULL DEFAULT 0",
        "ALTER TABLE tokens ADD COLUMN last_wrong TEXT"},
       nullptr},
      {3,
       {"ALTER TABLE tokens ADD COLUMN replay_floor BIGINT NOT NULL DEFAULT 0",
        "ALTER TABLE tokens ADD COLUMN disabled INTEGER NOT NULL DEFAULT 0",
        "ALTER TABLE tokens ADD COLUMN binding TEXT",
        "ALTER TABLE events ADD COLUMN reason TEXT"},
       bindEveryRow},
      // Enrolment: zero in both columns is a token without one, whose binding
      // frames as before (row_binding.h), so existing rows stay bound as
      // they are and the upgrade needs no key.
      {4,
       {"ALTER TABLE tokens ADD COLUMN enrol_expires BIGINT NOT NULL DEFAULT 0",
        "ALTER TABLE tokens ADD COLUMN confirmed_at BIGINT NOT NULL DEFAULT 0"},
       nullptr},
      // PINs: no hash and no change time is a token that never had a PIN,
      // whose binding frames as before (row_binding.h), so existing rows stay
      // bound and the upgrade needs no key.
      {5,
       {"ALTER TABLE tokens ADD COLUMN pin_hash TEXT",
        "ALTER TABLE tokens ADD COLUMN pin_changed BIGINT NOT NULL DEFAULT 0"},
       nullptr},
      // Where each attempt came from (origin.h): text for the operator, NULL
      // in older events and for fields a front end does not tell. The index
      // serves "what failed lately" (quorvin log --since).
      {6,
       {"ALTER TABLE events ADD COLUMN front_end TEXT",
        "ALTER TABLE events ADD COLUMN peer TEXT",
        "ALTER TABLE events ADD COLUMN nas TEXT",
        "ALTER TABLE events ADD COLUMN calling_station TEXT",
        "ALTER TABLE events ADD COLUMN pam_service TEXT",
        "ALTER TABLE events ADD COLUMN pam_rhost TEXT",
        "ALTER TABLE events ADD COLUMN pam_tty TEXT",
        "CREATE INDEX events_by_time ON events (time)"},
       nullptr},
      // Generations (generation.h): 0 is a row from before them, whose
      // binding frames as before (row_binding.h), so existing rows stay
      // bound and the upgrade needs no key. The counter starts above it.
      {7,
       {"ALTER TABLE tokens ADD COLUMN generation BIGINT NOT NULL DEFAULT 0",
        "CREATE TABLE generations (next BIGINT NOT NULL)",
        "INSERT INTO generations (next) VALUES (1)"},
       nullptr},
      // The way back after a clock fix (clock_fix.h): zeros are a row with
      // none recorded, whose binding frames as before, so the upgrade needs
      // no key.
      {8,
       {"ALTER TABLE tokens ADD COLUMN jump_floor BIGINT NOT NULL DEFAULT 0",
        "ALTER TABLE tokens ADD COLUMN jump_step BIGINT NOT NULL DEFAULT 0",
        "ALTER TABLE tokens ADD COLUMN spent_from BIGINT NOT NULL DEFAULT 0",
        "ALTER TABLE tokens ADD COLUMN spent_to BIGINT NOT NULL DEFAULT 0"},
       nullptr},
      // The console: its accounts (console_accounts.h), and who did what in
      // it, in the events of its actions (NULL in every other event). New
      // tables and columns only, so the upgrade needs no key.
      {9,
       {"CREATE TABLE console_accounts (name TEXT PRIMARY KEY, role TEXT NOT NULL,"
        " token TEXT NOT NULL, password_hash TEXT NOT NULL, changed BIGINT NOT NULL,"
        " binding TEXT NOT NULL)",
        "ALTER TABLE events ADD COLUMN console_account TEXT",
        "ALTER TABLE events ADD COLUMN console_role TEXT",
        "ALTER TABLE events ADD COLUMN console_action TEXT",
        "ALTER TABLE events ADD COLUMN console_target TEXT",
        "CREATE INDEX events_by_export ON events (export, id)"},
       nullptr},
      // Users own tokens: no owner is a token that is its own user, whose
      // binding frames as before (row_binding.h), so the upgrade needs no
      // key. The index finds a user's tokens in token-id order.
      {10,
       {"ALTER TABLE tokens ADD COLUMN owner TEXT",
        "ALTER TABLE tokens ADD COLUMN label TEXT",
        "CREATE INDEX tokens_by_owner ON tokens (owner, id)",
        "CREATE TABLE users (name TEXT PRIMARY KEY, failures BIGINT NOT NULL DEFAULT 0,"
        " last_failure BIGINT NOT NULL DEFAULT 0, last_wrong TEXT, pin_hash TEXT,"
        " pin_changed BIGINT NOT NULL DEFAULT 0, backup_codes TEXT, binding TEXT NOT NULL)",
        "ALTER TABLE events ADD COLUMN user_name TEXT"},
       nullptr},
      // Users' rows take generations (user_row.h): 0 is a row from before
      // them, whose binding frames as before, so the upgrade needs no key.
      {11, {"ALTER TABLE users ADD COLUMN generation BIGINT NOT NULL DEFAULT 0"}, nullptr},
  };
  return steps;
}

// Replaces the first marker only, and returns a statement without one unchanged. For SQLite, "id
// {serial}" becomes "id INTEGER PRIMARY KEY".
std::string withSerial(const char* statement, const Backend& backend) {
  std::string sql = statement;
  const std::string marker = "{serial}";
  if (const auto at = sql.find(marker); at != std::string::npos)
    sql.replace(at, marker.size(), backend.serialKey);
  return sql;
}

bool migrate(Store& store, const RecordKey* key, std::string& error) {
  const Backend& backend = *store.connection.backend;
  Transaction transaction(store);
  if (!transaction.begin(error)) return false;
  if (backend.lockSchema[0] != '\0' && !run(store, backend.lockSchema, {}, nullptr, error))
    return false;
  if (!run(store, "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)", {},
           nullptr, error))
    return false;
  std::vector<SqlRow> rows;
  if (!run(store, "SELECT version FROM schema_version", {}, &rows, error)) return false;
  const bool fresh = rows.empty();
  const int64_t version = fresh ? 0 : integerOf(rows[0][0]).value_or(-1);
  if (version < 0 || version > kSchemaVersion) {
    error = "the store's schema version " + std::to_string(version) +
            " is not one this tool knows (up to " + std::to_string(kSchemaVersion) + ")";
    return false;
  }
  for (const Migration& step : migrations()) {
    if (step.version <= version) continue;
    for (const char* statement : step.statements)
      if (!run(store, withSerial(statement, backend), {}, nullptr, error)) return false;
    if (step.convert != nullptr && !step.convert(store, key, error)) return false;
  }
  const char* record = fresh ? "INSERT INTO schema_version (version) VALUES ($1)"
                             : "UPDATE schema_version SET version = $1";
  if (!run(store, record, {sqlInteger(kSchemaVersion)}, nullptr, error)) return false;
  if (!transaction.commit(error)) return false;
  store.created = fresh;
  return true;
}

}  // namespace

bool openConnection(const std::string& location, StoreAccess access, Connection& out,
                    std::string& error, const ConnectionOptions& options) {
  return isPostgresLocation(location) ? openPostgres(location, access, out, error, options)
                                      : openSqlite(location, access, out, error);
}

bool openStore(const std::string& location, StoreAccess access, const RecordKey* key, Store& store,
               std::string& error, const ConnectionOptions& options) {
  store = Store{};
  // A connection string may hold a password: it is never repeated.
  const std::string name =
      isPostgresLocation(location) ? std::string("the PostgreSQL store") : "the store " + location;
  if (location.empty()) {
    error = "the store location is empty";
    return false;
  }
  if (!openConnection(location, access, store.connection, error, options)) {
    error = "cannot open " + name + ": " + error;
    return false;
  }
  int version = 0;
  std::string ignored;
  const bool known = schemaVersion(store, version, ignored);
  if (known && version == kSchemaVersion) return true;
  if (access == StoreAccess::kRead) {
    error = !known ? name + " is not a Quorvin store (" + ignored + ")"
            : version < kSchemaVersion
                ? name + " is at schema version " + std::to_string(version) +
                      "; a command that changes the store (such as quorvin upgrade) upgrades it"
                : name + ": the store's schema version " + std::to_string(version) +
                      " is not one this tool knows (up to " + std::to_string(kSchemaVersion) + ")";
    closeStore(store);
    return false;
  }
  if (!migrate(store, key, error)) {
    error = name + ": " + error;
    closeStore(store);
    return false;
  }
  return true;
}

void closeStore(Store& store) {
  if (store.connection.handle != nullptr) store.connection.backend->close(&store.connection);
  store.connection = Connection{};
}

bool schemaVersion(Store& store, int& version, std::string& error) {
  std::vector<SqlRow> rows;
  if (!run(store, "SELECT version FROM schema_version", {}, &rows, error)) return false;
  // Zero rows, several rows and a value that is no integer all count as having no version.
  const auto value = rows.size() == 1 ? integerOf(rows[0][0]) : std::nullopt;
  if (!value) {
    error = "the store has no schema version";
    return false;
  }
  version = static_cast<int>(*value);
  return true;
}

}  // namespace quorvin::store
