#include "store/store.h"

#include <charconv>
#include <cstring>

#include "primitives/secure.h"
#include "record/record_envelope.h"

namespace quorvin::store {
namespace {

bool run(Store& store, const std::string& sql, const std::vector<SqlValue>& params,
         std::vector<SqlRow>* rows, std::string& error) {
  return store.connection.backend->exec(store.connection, sql, params, rows, error);
}

std::optional<int64_t> integerOf(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  int64_t value = 0;
  const char* end = text->data() + text->size();
  const auto [ptr, ec] = std::from_chars(text->data(), end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// A transaction that rolls back unless it was committed, on every path out.
class Transaction {
 public:
  explicit Transaction(Store& store) : store_(store) {}
  ~Transaction() {
    if (!open_) return;
    std::string ignored;
    run(store_, "ROLLBACK", {}, nullptr, ignored);
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  bool begin(std::string& error) {
    open_ = run(store_, store_.connection.backend->beginChange, {}, nullptr, error);
    return open_;
  }

  bool commit(std::string& error) {
    if (!run(store_, "COMMIT", {}, nullptr, error)) return false;
    open_ = false;
    return true;
  }

 private:
  Store& store_;
  bool open_ = false;
};

// Each step takes the schema from the version before it to its own. Steps are
// never edited once released; a change of schema is a new step.
struct Migration {
  int version;
  std::vector<const char*> statements;  // "{serial}" stands for Backend::serialKey
};

const std::vector<Migration>& migrations() {
  static const std::vector<Migration> steps{
      {1,
       {"CREATE TABLE tokens (id TEXT PRIMARY KEY, record_text TEXT NOT NULL)",
        "CREATE TABLE events (id {serial}, time BIGINT NOT NULL, token TEXT NOT NULL,"
        " export TEXT NOT NULL, result TEXT NOT NULL, drift_before INTEGER, drift_after INTEGER)",
        "CREATE INDEX events_by_token ON events (token, id)"}},
      {2,
       {"ALTER TABLE tokens ADD COLUMN failures BIGINT NOT NULL DEFAULT 0",
        "ALTER TABLE tokens ADD COLUMN last_failure BIGINT NOT NULL DEFAULT 0",
        "ALTER TABLE tokens ADD COLUMN last_wrong TEXT"}},
  };
  return steps;
}

std::string withSerial(const char* statement, const Backend& backend) {
  std::string sql = statement;
  const std::string marker = "{serial}";
  if (const auto at = sql.find(marker); at != std::string::npos)
    sql.replace(at, marker.size(), backend.serialKey);
  return sql;
}

bool migrate(Store& store, std::string& error) {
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
  }
  const char* record = fresh ? "INSERT INTO schema_version (version) VALUES ($1)"
                             : "UPDATE schema_version SET version = $1";
  if (!run(store, record, {sqlInteger(kSchemaVersion)}, nullptr, error)) return false;
  return transaction.commit(error);
}

std::optional<int32_t> driftOf(const RecordKey& key, std::string_view recordText) {
  OpenedRecord opened;
  ScopedWipe<OpenedRecord> wipe(opened);
  if (!openRecordText(key, recordText, opened)) return std::nullopt;
  return opened.record.drift;
}

ThrottleState throttleStateOf(const SqlRow& row, std::size_t first) {
  return ThrottleState{integerOf(row[first]).value_or(0), integerOf(row[first + 1]).value_or(0),
                       row[first + 2].value_or("")};
}

SqlValue optionalInteger(const std::optional<int32_t>& value) {
  return value ? sqlInteger(*value) : sqlNull();
}

bool appendEvent(Store& store, int64_t time, const std::string& token, ExportKind kind,
                 const AttemptReport& report, std::string& error) {
  return run(store,
             "INSERT INTO events (time, token, export, result, drift_before, drift_after)"
             " VALUES ($1, $2, $3, $4, $5, $6)",
             {sqlInteger(time), sqlText(token), sqlText(exportNameOf(kind)),
              sqlText(resultName(report.result)), optionalInteger(report.driftBefore),
              optionalInteger(report.driftAfter)},
             nullptr, error);
}

}  // namespace

bool openConnection(const std::string& location, bool create, Connection& out, std::string& error) {
  return isPostgresLocation(location) ? openPostgres(location, out, error)
                                      : openSqlite(location, create, out, error);
}

bool openStore(const std::string& location, bool create, Store& store, std::string& error) {
  store = Store{};
  // A connection string may hold a password: it is never repeated.
  const std::string name =
      isPostgresLocation(location) ? std::string("the PostgreSQL store") : "the store " + location;
  if (location.empty()) {
    error = "the store location is empty";
    return false;
  }
  if (!openConnection(location, create, store.connection, error)) {
    error = "cannot open " + name + ": " + error;
    return false;
  }
  int version = 0;
  std::string ignored;
  if (schemaVersion(store, version, ignored) && version == kSchemaVersion) return true;
  if (!migrate(store, error)) {
    error = name + ": " + error;
    closeStore(store);
    return false;
  }
  return true;
}

void closeStore(Store& store) {
  if (store.connection.handle != nullptr) store.connection.backend->close(&store.connection);
}

bool schemaVersion(Store& store, int& version, std::string& error) {
  std::vector<SqlRow> rows;
  if (!run(store, "SELECT version FROM schema_version", {}, &rows, error)) return false;
  const auto value = rows.size() == 1 ? integerOf(rows[0][0]) : std::nullopt;
  if (!value) {
    error = "the store has no schema version";
    return false;
  }
  version = static_cast<int>(*value);
  return true;
}

bool openRecordText(const RecordKey& key, std::string_view text, OpenedRecord& opened) {
  return text.size() == kRecordTextLength &&
         openRecord(key, text.data(), opened.plaintext, opened.record) == RecordStatus::kOpened;
}

bool isValidTokenId(const std::string& token) {
  if (token.empty() || token.size() > 128) return false;
  for (std::size_t i = 0; i < token.size(); ++i) {
    const char c = token[i];
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    // strchr finds the terminator too: a NUL is never a token character.
    if (!alnum && (i == 0 || c == '\0' || std::strchr("._@+:-", c) == nullptr)) return false;
  }
  return true;
}

StoreStatus readRecordText(Store& store, const std::string& token, std::string& recordText,
                           std::string& error) {
  std::vector<SqlRow> rows;
  if (!run(store, "SELECT record_text FROM tokens WHERE id = $1", {sqlText(token)}, &rows, error))
    return StoreStatus::kError;
  if (rows.empty()) return StoreStatus::kNotFound;
  recordText = rows[0][0].value_or("");
  return StoreStatus::kOk;
}

StoreStatus insertToken(Store& store, const TokenEntry& entry, std::string& error) {
  std::size_t existing;
  return insertTokens(store, {entry}, existing, error);
}

StoreStatus insertTokens(Store& store, const std::vector<TokenEntry>& entries,
                         std::size_t& existing, std::string& error) {
  Transaction transaction(store);
  if (!transaction.begin(error)) return StoreStatus::kError;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const TokenEntry& entry = entries[i];
    std::vector<SqlRow> rows;
    if (!run(store,
             "INSERT INTO tokens (id, record_text) VALUES ($1, $2) ON CONFLICT (id) DO NOTHING"
             " RETURNING id",
             {sqlText(entry.token), sqlText(entry.recordText)}, &rows, error))
      return StoreStatus::kError;
    if (rows.empty()) {
      existing = i;
      return StoreStatus::kExists;
    }
  }
  return transaction.commit(error) ? StoreStatus::kOk : StoreStatus::kError;
}

bool listTokens(Store& store, std::vector<TokenEntry>& entries, std::string& error) {
  std::vector<SqlRow> rows;
  if (!run(store, "SELECT id, record_text FROM tokens ORDER BY id", {}, &rows, error)) return false;
  for (const SqlRow& row : rows) entries.push_back({row[0].value_or(""), row[1].value_or("")});
  return true;
}

bool readEvents(Store& store, const std::string& token, int64_t limit, std::vector<Event>& events,
                std::string& error) {
  std::vector<SqlRow> rows;
  const std::string columns =
      "SELECT time, token, export, result, drift_before, drift_after FROM events";
  const bool ok =
      token.empty()
          ? run(store, columns + " ORDER BY id DESC LIMIT $1", {sqlInteger(limit)}, &rows, error)
          : run(store, columns + " WHERE token = $1 ORDER BY id DESC LIMIT $2",
                {sqlText(token), sqlInteger(limit)}, &rows, error);
  if (!ok) return false;
  for (auto row = rows.rbegin(); row != rows.rend(); ++row) {
    Event event{integerOf((*row)[0]).value_or(0), (*row)[1].value_or(""), (*row)[2].value_or(""),
                (*row)[3].value_or(""),           std::nullopt,           std::nullopt};
    if (const auto before = integerOf((*row)[4])) event.driftBefore = static_cast<int32_t>(*before);
    if (const auto after = integerOf((*row)[5])) event.driftAfter = static_cast<int32_t>(*after);
    events.push_back(std::move(event));
  }
  return true;
}

StoreStatus verifyAttempt(Store& store, const std::string& token, const Attempt& attempt,
                          const RecordKey& key, const Clock& clock, const ThrottlePolicy& policy,
                          AttemptReport& report, std::string& error) {
  report = AttemptReport{AttemptResult::kDamaged, std::nullopt, std::nullopt, 0};
  const int64_t now = readClock(clock);
  const std::string select =
      std::string(
          "SELECT record_text, failures, last_failure, last_wrong FROM tokens WHERE id = $1") +
      store.connection.backend->lockRows;
  std::vector<SqlRow> rows;
  Transaction transaction(store);
#ifdef QUORVIN_TOOL_UNSAFE_VERIFY
  // Deliberately broken: the record is read before the transaction, so two
  // processes can verify the same record text. Exists only to show that the
  // concurrent-replay test catches this fault; never built for deployment.
  if (!run(store, select, {sqlText(token)}, &rows, error)) return StoreStatus::kError;
  if (!transaction.begin(error)) return StoreStatus::kError;
#else
  if (!transaction.begin(error)) return StoreStatus::kError;
  if (!run(store, select, {sqlText(token)}, &rows, error)) return StoreStatus::kError;
#endif
  if (rows.empty()) return StoreStatus::kNotFound;
  const std::string recordText = rows[0][0].value_or("");
  const ThrottleState before = throttleStateOf(rows[0], 1);

  if (const int64_t refused = secondsRefused(policy, before, now); refused > 0) {
    // Not verified and not counted: only the event is written.
    report.result = AttemptResult::kRefused;
    report.secondsRefused = refused;
  } else {
    char out[kRecordTextSize];
    const int code = verifyCall(attempt.kind, recordText.c_str(), attempt.passcode, out, sizeof out,
                                attempt.hashed ? 1 : 0, attempt.window, &key, clock);
    const ExportRules rules = rulesOf(attempt.kind);
    if (code == rules.acceptCode || code == rules.rejectCode) {
      const bool accepted = code == rules.acceptCode;
      report.result = accepted ? AttemptResult::kAccepted : AttemptResult::kRejected;
      report.driftBefore = driftOf(key, recordText);
      report.driftAfter = driftOf(key, out);
      const ThrottleState after =
          accepted
              ? ThrottleState{0, 0, {}}
              : stateAfterRejection(
                    policy, before,
                    wrongPasscodeFingerprint(key, token, attempt.passcode, attempt.hashed), now);
      if (!run(store,
               "UPDATE tokens SET record_text = $1, failures = $2, last_failure = $3, last_wrong = "
               "$4"
               " WHERE id = $5",
               {sqlText(out), sqlInteger(after.failures), sqlInteger(after.lastFailure),
                after.lastWrong.empty() ? sqlNull() : sqlText(after.lastWrong), sqlText(token)},
               nullptr, error))
        return StoreStatus::kError;
    } else {
      // -1 (a stored text of the wrong length) or -3: the old text stays, and
      // the attempt is reported damaged, without drifts.
    }
  }
  if (!appendEvent(store, now, token, attempt.kind, report, error)) return StoreStatus::kError;
  // An acceptance whose new record was not stored could pass again: it
  // counts only once the commit has succeeded.
  if (!transaction.commit(error)) return StoreStatus::kError;
  return StoreStatus::kOk;
}

StoreStatus readThrottle(Store& store, const std::string& token, ThrottleState& state,
                         std::string& error) {
  std::vector<SqlRow> rows;
  if (!run(store, "SELECT failures, last_failure, last_wrong FROM tokens WHERE id = $1",
           {sqlText(token)}, &rows, error))
    return StoreStatus::kError;
  if (rows.empty()) return StoreStatus::kNotFound;
  state = throttleStateOf(rows[0], 0);
  return StoreStatus::kOk;
}

StoreStatus unlockToken(Store& store, const std::string& token, int64_t& cleared,
                        std::string& error) {
  Transaction transaction(store);
  std::vector<SqlRow> rows;
  if (!transaction.begin(error) || !run(store,
                                        std::string("SELECT failures FROM tokens WHERE id = $1") +
                                            store.connection.backend->lockRows,
                                        {sqlText(token)}, &rows, error))
    return StoreStatus::kError;
  if (rows.empty()) return StoreStatus::kNotFound;
  cleared = integerOf(rows[0][0]).value_or(0);
  if (!run(store,
           "UPDATE tokens SET failures = 0, last_failure = 0, last_wrong = NULL WHERE id = $1",
           {sqlText(token)}, nullptr, error) ||
      !transaction.commit(error))
    return StoreStatus::kError;
  return StoreStatus::kOk;
}

bool rekeyStore(Store& store, const RecordKey& oldKey, const RecordKey& newKey, const Clock& clock,
                RekeyReport& report, std::string& error) {
  report = RekeyReport{0, {}};
  Transaction transaction(store);
  std::vector<SqlRow> rows;
  if (!transaction.begin(error) ||
      !run(store,
           std::string("SELECT id, record_text FROM tokens ORDER BY id") +
               store.connection.backend->lockRows,
           {}, &rows, error))
    return false;
  OpenedRecord opened;
  ScopedWipe<OpenedRecord> wipe(opened);
  for (const SqlRow& row : rows) {
    const std::string id = row[0].value_or("");
    if (!openRecordText(oldKey, row[1].value_or(""), opened)) {
      report.untouched.push_back(id);
      continue;
    }
    char out[kRecordTextSize];
    sealRecord(newKey, readClock(clock), opened.plaintext, out, opened.record);
    // The last wrong passcode's fingerprint was keyed by the old key.
    if (!run(store, "UPDATE tokens SET record_text = $1, last_wrong = NULL WHERE id = $2",
             {sqlText(out), sqlText(id)}, nullptr, error))
      return false;
    ++report.resealed;
  }
  return transaction.commit(error);
}

const char* resultName(AttemptResult result) {
  switch (result) {
    case AttemptResult::kAccepted: return "accepted";
    case AttemptResult::kRejected: return "rejected";
    case AttemptResult::kDamaged: return "damaged";
    case AttemptResult::kRefused: return "refused";
  }
  return "unknown";
}

const char* exportNameOf(ExportKind kind) { return kind == ExportKind::kLogin ? "athn" : "sync"; }

}  // namespace quorvin::store
