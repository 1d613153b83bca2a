// The little that the token store needs of a database: run one statement with
// numbered parameters ($1, $2, ...) and read its rows as text. Each backend
// fills a Backend with its functions and with the few statements whose text
// differs between databases; everything else about the store is shared.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvin::store {

struct SqlValue {
  enum class Kind { kNull, kInteger, kText };
  Kind kind;
  int64_t integer;
  std::string text;
};

inline SqlValue sqlNull() { return SqlValue{SqlValue::Kind::kNull, 0, {}}; }
inline SqlValue sqlInteger(int64_t value) { return SqlValue{SqlValue::Kind::kInteger, value, {}}; }
inline SqlValue sqlText(std::string value) {
  return SqlValue{SqlValue::Kind::kText, 0, std::move(value)};
}

// One result row, every column as text; a NULL column is empty.
using SqlRow = std::vector<std::optional<std::string>>;

struct SqlStatement {
  std::string sql;
  std::vector<SqlValue> params;
};

struct Connection;

struct Backend {
  // Begins a transaction that will change rows. SQLite takes the database's
  // write lock here, so no two such transactions ever interleave.
  const char* beginChange;
  // Appended to a SELECT inside such a transaction to hold the rows it reads
  // until the commit; PostgreSQL locks rows, SQLite already holds the file.
  const char* lockRows;
  // Runs first in a schema migration, so that two processes creating the
  // same tables wait for each other instead of failing.
  const char* lockSchema;
  // Column definition of an ascending row number.
  const char* serialKey;
  // setLockWait sets how long a statement waits for another process's lock,
  // in milliseconds, for the rest of the connection's use.
  bool (*setLockWait)(Connection& connection, int64_t milliseconds, std::string& error);

  // exec runs |sql| with |params| and appends its rows to |rows| when given.
  // On failure it returns false with a one-line |error|.
  bool (*exec)(Connection& connection, const std::string& sql, const std::vector<SqlValue>& params,
               std::vector<SqlRow>* rows, std::string& error);
  // execMany runs |statements| in order, as exec would one by one, and stops
  // at the first that fails; |rows|, when given, gets one entry per
  // statement. PostgreSQL sends them together and waits once for their
  // results, instead of a round trip each. A COMMIT among them that may
  // have reached the server before the connection was lost marks the
  // connection commitUnknown.
  bool (*execMany)(Connection& connection, const std::vector<SqlStatement>& statements,
                   std::vector<std::vector<SqlRow>>* rows, std::string& error);
  void (*close)(Connection* connection);
};

struct Connection {
  const Backend* backend = nullptr;
  void* handle = nullptr;  // null once closed
  // A statement failed because the connection itself is gone (the server
  // restarted, crashed or was failed over, or the network dropped it); the
  // server has rolled back whatever it had not committed, and the connection
  // is never used again.
  bool lost = false;
  // It was lost while a COMMIT was on its way: the server may or may not
  // have stored the transaction, and only reading it again tells.
  bool commitUnknown = false;
};

enum class StoreAccess {
  // Reads only: never creates a store, never upgrades its schema, never
  // writes (the connection itself refuses writes). An older schema is an
  // error that says how to upgrade.
  kRead,
  // Changes an existing store, upgrading an older schema first.
  kChange,
  // As kChange, and creates the store when it does not exist.
  kCreate,
};

// How long a statement waits for another process's lock before it fails.
inline constexpr int kLockWaitMilliseconds = 30000;

// How long a new PostgreSQL connection waits for its server, unless the
// connection string says otherwise (libpq's connect_timeout).
inline constexpr int kConnectTimeoutSeconds = 3;

// openSqlite opens the SQLite database file at |path| for |access|.
bool openSqlite(const std::string& path, StoreAccess access, Connection& out, std::string& error);

// isPostgresLocation recognises a PostgreSQL URI (postgresql://...) or a libpq
// connection string (keyword=value ...); any other location is an SQLite file.
bool isPostgresLocation(const std::string& location);

// What a connection may keep on its server from one transaction to the next.
struct ConnectionOptions {
  // PostgreSQL: prepare each statement once and run it by name after that,
  // which spares the server parsing and planning it again. The server keeps
  // it for the session, so only where the session is the connection's own: a
  // pooler in transaction mode (PgBouncer's pool_mode = transaction) hands
  // each transaction whichever server connection is free. Left off, every
  // statement goes unnamed, parsed with its parameters in the same pipeline.
  bool prepareStatements = false;
};

// openPostgres connects to the database that |conninfo| names, for |access|.
bool openPostgres(const std::string& conninfo, StoreAccess access, Connection& out,
                  std::string& error, const ConnectionOptions& options = {});

// openConnection opens |location| with the backend it names.
bool openConnection(const std::string& location, StoreAccess access, Connection& out,
                    std::string& error, const ConnectionOptions& options = {});

}  // namespace quorvin::store
