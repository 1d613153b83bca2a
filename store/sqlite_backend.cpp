// The SQLite backend: one database file, opened with a lock wait so that
// concurrent processes queue instead of failing.
#include <sqlite3.h>
#include <sys/stat.h>

#include <cctype>
#include <unordered_map>

#include "store/backend.h"

namespace quorvin::store {
namespace {

// The store runs a few dozen different statements; each is prepared once per
// connection and kept, so a verification pays for binding and stepping only.
constexpr std::size_t kCachedStatements = 64;

struct SqliteHandle {
  sqlite3* db;
  std::unordered_map<std::string, sqlite3_stmt*> statements;  // by the text as given
};

SqliteHandle& handleOf(Connection& connection) {
  return *static_cast<SqliteHandle*>(connection.handle);
}

// SQLite spells a numbered parameter ?N; the shared statements use $N.
std::string numberedParameters(const std::string& sql) {
  std::string out = sql;
  for (std::size_t i = 0; i + 1 < out.size(); ++i)
    if (out[i] == '$' && std::isdigit(static_cast<unsigned char>(out[i + 1]))) out[i] = '?';
  return out;
}

bool bindAll(sqlite3_stmt* statement, const std::vector<SqlValue>& params) {
  for (std::size_t i = 0; i < params.size(); ++i) {
    const int index = static_cast<int>(i + 1);
    int rc = SQLITE_OK;
    switch (params[i].kind) {
      case SqlValue::Kind::kNull: rc = sqlite3_bind_null(statement, index); break;
      case SqlValue::Kind::kInteger:
        rc = sqlite3_bind_int64(statement, index, params[i].integer);
        break;
      case SqlValue::Kind::kText:
        rc = sqlite3_bind_text(statement, index, params[i].text.data(),
                               static_cast<int>(params[i].text.size()), SQLITE_TRANSIENT);
        break;
    }
    if (rc != SQLITE_OK) return false;
  }
  return true;
}

// prepared returns the statement for |sql|, from the cache or newly prepared
// (and kept while the cache has room; |owned| tells the caller to finalize it).
sqlite3_stmt* prepared(SqliteHandle& handle, const std::string& sql, bool& owned) {
  owned = false;
  if (const auto it = handle.statements.find(sql); it != handle.statements.end()) return it->second;
  sqlite3_stmt* statement = nullptr;
  const std::string text = numberedParameters(sql);
  if (sqlite3_prepare_v2(handle.db, text.c_str(), static_cast<int>(text.size()), &statement,
                         nullptr) != SQLITE_OK) {
    sqlite3_finalize(statement);
    return nullptr;
  }
  if (handle.statements.size() < kCachedStatements) {
    handle.statements.emplace(sql, statement);
  } else {
    owned = true;
  }
  return statement;
}

bool sqliteExec(Connection& connection, const std::string& sql, const std::vector<SqlValue>& params,
                std::vector<SqlRow>* rows, std::string& error) {
  SqliteHandle& handle = handleOf(connection);
  bool owned = false;
  sqlite3_stmt* statement = prepared(handle, sql, owned);
  if (statement == nullptr) {
    error = sqlite3_errmsg(handle.db);
    return false;
  }
  // A kept statement is reset on every path out: an unfinished one would hold
  // its read of the database open.
  const auto release = [&] {
    if (owned) {
      sqlite3_finalize(statement);
    } else {
      sqlite3_reset(statement);
      sqlite3_clear_bindings(statement);
    }
  };
  if (!bindAll(statement, params)) {
    error = sqlite3_errmsg(handle.db);
    release();
    return false;
  }
  int rc;
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    if (rows == nullptr) continue;
    SqlRow row;
    const int columns = sqlite3_column_count(statement);
    for (int c = 0; c < columns; ++c) {
      if (sqlite3_column_type(statement, c) == SQLITE_NULL) {
        row.emplace_back();
      } else {
        const auto* value = reinterpret_cast<const char*>(sqlite3_column_text(statement, c));
        row.emplace_back(
            std::string(value, static_cast<std::size_t>(sqlite3_column_bytes(statement, c))));
      }
    }
    rows->push_back(std::move(row));
  }
  if (rc != SQLITE_DONE) error = sqlite3_errmsg(handle.db);
  release();
  return rc == SQLITE_DONE;
}

void sqliteClose(Connection* connection) {
  SqliteHandle* handle = &handleOf(*connection);
  for (auto& [sql, statement] : handle->statements) sqlite3_finalize(statement);
  sqlite3_close_v2(handle->db);
  delete handle;
  connection->handle = nullptr;
}

// The write lock is taken at BEGIN, so a transaction that reads a record
// already excludes every other writer: no row locks are needed.
const Backend kSqliteBackend{
    .beginChange = "BEGIN IMMEDIATE",
    .lockRows = "",
    .lockSchema = "",
    .serialKey = "INTEGER PRIMARY KEY",
    .exec = sqliteExec,
    .close = sqliteClose,
};

}  // namespace

bool openSqlite(const std::string& path, StoreAccess access, Connection& out, std::string& error) {
  const bool create = access == StoreAccess::kCreate;
  // SQLite's own message for a missing file ("unable to open database file")
  // does not say what an operator can do about it.
  struct stat info;
  if (!create && stat(path.c_str(), &info) != 0) {
    error = "does not exist (issue or import creates it)";
    return false;
  }
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0);
  if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    error = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close_v2(db);
    return false;
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, kLockWaitMilliseconds);
  out = Connection{&kSqliteBackend, new SqliteHandle{db, {}}};
  if (access == StoreAccess::kRead) {
    // A command that only reads never changes the file, not even its
    // journal mode (which would write a header into an empty file).
    if (!sqliteExec(out, "PRAGMA query_only = ON", {}, nullptr, error)) {
      sqliteClose(&out);
      return false;
    }
    return true;
  }
  // An accepted passcode must survive a crash, or the replay rule forgets it.
  if (!sqliteExec(out, "PRAGMA synchronous = FULL", {}, nullptr, error)) {
    sqliteClose(&out);
    return false;
  }
  // Write-ahead logging lets readers (export, inspect, log) run beside a
  // verification. It is only a speed-up: a store that cannot switch (another
  // process holds it, or the file is no database, which the next statement
  // reports) works as it is.
  std::string ignored;
  sqliteExec(out, "PRAGMA journal_mode = WAL", {}, nullptr, ignored);
  return true;
}

}  // namespace quorvin::store
