// The PostgreSQL backend, through libpq: several authentication servers share
// one store. Rows that a change reads are locked with FOR UPDATE until its
// commit, so two servers verifying one token take turns.
#include <cstring>
#include <vector>

#include "src/primitives/secure.h"
#include "store/backend.h"
#include "store/libpq_loader.h"

namespace quorvin::store {
namespace {

// libpq's functions, for code that runs on a connection openPostgres made
// (so the library is loaded).
const Libpq& pq() {
  std::string ignored;
  return *libpq(ignored);
}

PGconn* handleOf(Connection& connection) { return static_cast<PGconn*>(connection.handle); }

std::string messageOf(const char* text) {
  std::string message = text != nullptr ? text : "";
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  return message.empty() ? "PostgreSQL failed without a message" : message;
}

bool postgresExec(Connection& connection, const std::string& sql,
                  const std::vector<SqlValue>& params, std::vector<SqlRow>* rows,
                  std::string& error) {
  std::vector<std::string> texts(params.size());
  std::vector<const char*> values(params.size(), nullptr);
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (params[i].kind == SqlValue::Kind::kNull) continue;
    texts[i] = params[i].kind == SqlValue::Kind::kInteger ? std::to_string(params[i].integer)
                                                          : params[i].text;
    values[i] = texts[i].c_str();
  }
  PGresult* result =
      pq().execParams(handleOf(connection), sql.c_str(), static_cast<int>(params.size()), nullptr,
                   values.data(), nullptr, nullptr, 0);
  const ExecStatusType status = pq().resultStatus(result);
  bool ok = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
  if (!ok) {
    error = messageOf(result != nullptr ? pq().resultErrorMessage(result)
                                        : pq().errorMessage(handleOf(connection)));
    if (pq().status(handleOf(connection)) == CONNECTION_BAD) {
      connection.lost = true;
      // The server may have committed before it went away, or not.
      if (sql == "COMMIT") {
        connection.commitUnknown = true;
        error = "the connection was lost during COMMIT, so whether the transaction was stored is "
                "unknown (" + error + ")";
      }
    }
  } else if (sql == "COMMIT" && std::strcmp(pq().cmdStatus(result), "COMMIT") != 0) {
    // A transaction that failed earlier answers COMMIT with a rollback.
    error = "the transaction was rolled back";
    ok = false;
  } else if (rows != nullptr) {
    const int count = pq().ntuples(result);
    const int columns = pq().nfields(result);
    for (int r = 0; r < count; ++r) {
      SqlRow row;
      for (int c = 0; c < columns; ++c) {
        if (pq().getisnull(result, r, c)) {
          row.emplace_back();
        } else {
          row.emplace_back(std::string(pq().getvalue(result, r, c),
                                       static_cast<std::size_t>(pq().getlength(result, r, c))));
        }
      }
      rows->push_back(std::move(row));
    }
  }
  pq().clear(result);
  return ok;
}

void postgresClose(Connection* connection) {
  pq().finish(handleOf(*connection));
  connection->handle = nullptr;
}

void ignoreNotice(void*, const char*) {}

// passwordsOf parses |conninfo| as libpq will and collects the password it
// holds, if any. Returns false when libpq cannot parse it; its message, which
// may quote the string, is dropped.
bool passwordsOf(const std::string& conninfo, std::vector<std::string>& passwords) {
  char* message = nullptr;
  PQconninfoOption* options = pq().conninfoParse(conninfo.c_str(), &message);
  if (options == nullptr) {
    if (message != nullptr) {
      secureWipe(message, std::strlen(message));
      pq().freemem(message);
    }
    return false;
  }
  for (const PQconninfoOption* option = options; option->keyword != nullptr; ++option)
    if (std::strcmp(option->keyword, "password") == 0 && option->val != nullptr &&
        *option->val != '\0')
      passwords.emplace_back(option->val);
  pq().conninfoFree(options);
  return true;
}

// withoutSecrets returns |message|, or a fixed text should it hold the
// connection string or a password from it: a failed connection's message
// names hosts and users, and must never carry more.
std::string withoutSecrets(const std::string& message, const std::string& conninfo,
                           const std::vector<std::string>& passwords) {
  bool leaks = message.find(conninfo) != std::string::npos;
  for (const std::string& password : passwords)
    leaks = leaks || message.find(password) != std::string::npos;
  return leaks ? "the connection failed (libpq's message is not repeated: it quoted a secret)"
               : message;
}

const Backend kPostgresBackend{
    .beginChange = "BEGIN",
    .lockRows = " FOR UPDATE",
    // Concurrent CREATE TABLE IF NOT EXISTS can still collide; one lock
    // (an arbitrary number of this store's own) queues the migrations.
    .lockSchema = "SELECT pg_advisory_xact_lock(7151634920)",
    .serialKey = "BIGSERIAL PRIMARY KEY",
    .lockWait = "SET lock_timeout = ",
    .exec = postgresExec,
    .close = postgresClose,
};

}  // namespace

// libpq's default for data the server does not acknowledge, in milliseconds.
constexpr char kUnacknowledgedMilliseconds[] = "4000";

bool isPostgresLocation(const std::string& location) {
  return location.rfind("postgresql://", 0) == 0 || location.rfind("postgres://", 0) == 0 ||
         location.find('=') != std::string::npos;
}

bool openPostgres(const std::string& conninfo, StoreAccess access, Connection& out,
                  std::string& error) {
  if (libpq(error) == nullptr) return false;
  // libpq's parse errors quote the connection string, password included: it
  // is checked first, and a fault in it is told in fixed words.
  std::vector<std::string> passwords;
  if (!passwordsOf(conninfo, passwords)) {
    error = "the PostgreSQL connection string is malformed (not repeated here: it may hold a "
            "password); check its quoting and percent-encoding";
    return false;
  }
  // Defaults that the connection string may override (its keywords come
  // later and win): a server that accepts and never answers, or a host whose
  // packets are dropped, fails the connection within seconds instead of
  // hanging the service or the tool, and data the server stops acknowledging
  // ends the connection as well.
  // A connection that changes the store wants the primary: given several
  // hosts, libpq tries them in turn and passes over a standby, so that after
  // a failover the next connection finds the promoted one. Reading commands
  // take any server, a standby included.
  const char* const keywords[] = {"connect_timeout", "tcp_user_timeout", "target_session_attrs",
                                  "dbname", nullptr};
  const std::string connectTimeout = std::to_string(kConnectTimeoutSeconds);
  const char* const values[] = {connectTimeout.c_str(), kUnacknowledgedMilliseconds,
                                access == StoreAccess::kRead ? "any" : "read-write",
                                conninfo.c_str(), nullptr};
  PGconn* conn = pq().connectdbParams(keywords, values, /*expand_dbname=*/1);
  if (conn == nullptr || pq().status(conn) != CONNECTION_OK) {
    error = conn != nullptr ? withoutSecrets(messageOf(pq().errorMessage(conn)), conninfo, passwords)
                            : "out of memory";
    pq().finish(conn);
    return false;
  }
  pq().setNoticeProcessor(conn, ignoreNotice, nullptr);
  out = Connection{.backend = &kPostgresBackend, .handle = conn};
  // Wait for another server's lock as long as SQLite waits for its file.
  const std::string wait = "SET lock_timeout = " + std::to_string(kLockWaitMilliseconds);
  if (!postgresExec(out, wait, {}, nullptr, error)) {
    postgresClose(&out);
    return false;
  }
  // A command that only reads cannot write, whatever it runs.
  if (access == StoreAccess::kRead &&
      !postgresExec(out, "SET default_transaction_read_only = on", {}, nullptr, error)) {
    postgresClose(&out);
    return false;
  }
  return true;
}

}  // namespace quorvin::store
