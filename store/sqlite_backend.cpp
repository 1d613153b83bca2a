// The SQLite backend: one database file, opened with a lock wait so that
// concurrent processes queue instead of failing.
#include <fcntl.h>
#include <sqlite3.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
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
        // Not copied: |params| outlive the statement's run, and the release
        // clears the bindings before anything else may free them.
        rc = sqlite3_bind_text(statement, index, params[i].text.data(),
                               static_cast<int>(params[i].text.size()), SQLITE_STATIC);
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

// readsOutsideTransaction tells whether |statements| are several reads and
// nothing else, asked for while no transaction is open.
bool readsOutsideTransaction(SqliteHandle& handle, const std::vector<SqlStatement>& statements) {
  if (statements.size() < 2 || sqlite3_get_autocommit(handle.db) == 0) return false;
  for (const SqlStatement& statement : statements) {
    bool owned = false;
    sqlite3_stmt* compiled = prepared(handle, statement.sql, owned);
    const bool reads = compiled != nullptr && sqlite3_stmt_readonly(compiled) != 0;
    if (owned) sqlite3_finalize(compiled);
    if (!reads) return false;
  }
  return true;
}

// One statement at a time: the database is in this process, and a statement
// costs no round trip. Several reads outside a transaction share one read
// transaction: each alone would take and release the WAL's read lock (two
// fcntl calls and the shared memory's checks) and see its own snapshot.
bool sqliteExecMany(Connection& connection, const std::vector<SqlStatement>& statements,
                    std::vector<std::vector<SqlRow>>* rows, std::string& error) {
  if (rows != nullptr) rows->assign(statements.size(), {});
  const bool shared = readsOutsideTransaction(handleOf(connection), statements);
  if (shared && !sqliteExec(connection, "BEGIN", {}, nullptr, error)) return false;
  for (std::size_t i = 0; i < statements.size(); ++i) {
    if (!sqliteExec(connection, statements[i].sql, statements[i].params,
                    rows != nullptr ? &(*rows)[i] : nullptr, error)) {
      if (shared) {
        std::string ignored;
        sqliteExec(connection, "ROLLBACK", {}, nullptr, ignored);
      }
      return false;
    }
  }
  return !shared || sqliteExec(connection, "COMMIT", {}, nullptr, error);
}

void sqliteClose(Connection* connection) {
  SqliteHandle* handle = &handleOf(*connection);
  for (auto& [sql, statement] : handle->statements) sqlite3_finalize(statement);
  sqlite3_close_v2(handle->db);
  delete handle;
  connection->handle = nullptr;
}

bool sqliteSetLockWait(Connection& connection, int64_t milliseconds, std::string& error) {
  return sqliteExec(connection, "PRAGMA busy_timeout = " + std::to_string(milliseconds), {},
                    nullptr, error);
}

// The write lock is taken at BEGIN, so a transaction that reads a record
// already excludes every other writer: no row locks are needed.
const Backend kSqliteBackend{
    .beginChange = "BEGIN IMMEDIATE",
    .lockRows = "",
    .lockSchema = "",
    .serialKey = "INTEGER PRIMARY KEY",
    .setLockWait = sqliteSetLockWait,
    .exec = sqliteExec,
    .execMany = sqliteExecMany,
    .close = sqliteClose,
};

// The store files are the effective user's alone: whoever else can write them
// can rewrite records, failure counts and events. SQLite creates the -wal and
// -shm files with the database's own mode and owner, so a private database
// keeps them private too.
// ownerName gives the user name of |uid|, empty when it has none.
std::string ownerName(uid_t uid) {
  struct passwd entry;
  struct passwd* found = nullptr;
  char buffer[1024];
  if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr)
    return found->pw_name;
  return "";
}

bool checkOneFile(const std::string& path, bool& exists, std::string& error) {
  struct stat info;
  exists = lstat(path.c_str(), &info) == 0;
  if (!exists) {
    if (errno == ENOENT) return true;
    error = path + " cannot be examined: " + std::strerror(errno);
    return false;
  }
  if (S_ISLNK(info.st_mode)) {
    error = path + " is a symbolic link; name the store file itself";
    return false;
  }
  if (!S_ISREG(info.st_mode)) {
    error = path + " is not a regular file";
    return false;
  }
  if (info.st_uid != geteuid()) {
    // The owner is most often the service's own user: the command belongs
    // under that user, and changing the files' owner would lock out the
    // service that runs on them.
    const std::string owner = ownerName(info.st_uid);
    error = path + " belongs to another user (" +
            (owner.empty() ? "uid " + std::to_string(info.st_uid)
                           : owner + ", uid " + std::to_string(info.st_uid)) +
            "); run the command as that user" +
            (owner.empty() ? "" : ", e.g. runuser -u " + owner + " -- quorvin ...") +
            ", rather than changing the files' owner";
    return false;
  }
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    error = path + " can be written by its group or others; chmod go-w it (and its -wal and "
            "-shm files)";
    return false;
  }
  return true;
}

bool checkStoreFiles(const std::string& path, bool create, std::string& error) {
  bool exists = false;
  if (!checkOneFile(path, exists, error)) return false;
  if (!exists && !create) {
    // SQLite's own message for a missing file ("unable to open database
    // file") does not say what an operator can do about it.
    error = "does not exist (issue or import creates it)";
    return false;
  }
  bool ignored = false;
  for (const char* suffix : {"-wal", "-shm", "-journal"})
    if (!checkOneFile(path + suffix, ignored, error)) return false;
  if (exists) return true;
  // A new store is created private whatever the umask; SQLite then gives its
  // -wal and -shm files the same mode. O_EXCL and O_NOFOLLOW: never through a
  // link planted meanwhile.
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 && errno != EEXIST) {
    error = "cannot create " + path + ": " + std::strerror(errno);
    return false;
  }
  if (fd >= 0) close(fd);
  return checkOneFile(path, exists, error);
}

// Marks a Quorvin store in the SQLite header, so that neither this tool nor
// another application takes one for the other's database.
constexpr int64_t kApplicationId = 0x5176726E;  // "Qvrn"

// checkApplication refuses a database that belongs to another application:
// one marked with another application id, or unmarked with tables and no
// schema_version table of a store. An unmarked store (made before the mark)
// and an empty database are marked, unless the access only reads.
bool checkApplication(Connection& connection, StoreAccess access, std::string& error) {
  std::vector<SqlRow> rows;
  if (!sqliteExec(connection, "PRAGMA application_id", {}, &rows, error)) return false;
  const int64_t id = rows.size() == 1 && rows[0][0] ? std::stoll(*rows[0][0]) : 0;
  if (id == kApplicationId) return true;
  if (id != 0) {
    error = "the file is another application's SQLite database (application id " +
            std::to_string(id) + "), not a Quorvin store";
    return false;
  }
  rows.clear();
  if (!sqliteExec(connection,
                  "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name", {}, &rows,
                  error))
    return false;
  bool store = false;
  std::string tables;
  for (const SqlRow& row : rows) {
    const std::string name = row[0].value_or("");
    store = store || name == "schema_version";
    tables += (tables.empty() ? "" : ", ") + name;
  }
  if (!rows.empty() && !store) {
    error = "the file is an SQLite database of another application (tables: " + tables +
            "), not a Quorvin store; name another file";
    return false;
  }
  if (access == StoreAccess::kRead) return true;
  return sqliteExec(connection, "PRAGMA application_id = " + std::to_string(kApplicationId), {},
                    nullptr, error);
}

}  // namespace

bool openSqlite(const std::string& path, StoreAccess access, Connection& out, std::string& error) {
  const bool create = access == StoreAccess::kCreate;
  if (!checkStoreFiles(path, create, error)) return false;
  sqlite3* db = nullptr;
  // Never through a symbolic link: checkStoreFiles looked at the path itself.
  // No mutex of its own: a connection is used by one thread at a time (a
  // command's, or the service worker's that holds it), so the lock SQLite
  // would take and release around every call, every column read included,
  // guards nothing.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX |
                    (create ? SQLITE_OPEN_CREATE : 0);
  if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    error = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close_v2(db);
    return false;
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, kLockWaitMilliseconds);
  out = Connection{.backend = &kSqliteBackend, .handle = new SqliteHandle{db, {}}};
  // Before anything writes to the file, not even its journal mode.
  if (!checkApplication(out, access, error)) {
    sqliteClose(&out);
    return false;
  }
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
