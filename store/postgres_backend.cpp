// The PostgreSQL backend, through libpq: several authentication servers share
// one store. Rows that a change reads are locked with FOR UPDATE until its
// commit, so two servers verifying one token take turns.
//
// No setting is kept on the server between transactions: a pooler in front
// of the server (PgBouncer with pool_mode = transaction, Debian 12's 1.18
// included) hands each transaction whichever server connection is free,
// where a session's SET would leak into another client's transactions. Every
// statement therefore runs in a transaction of its own or of its caller's,
// which begins with the connection's settings (SET LOCAL). Statements go
// unnamed (parsed with their parameters in the same pipeline) unless the
// connection's session is its own (ConnectionOptions::prepareStatements):
// then each is prepared once, in the pipeline of its first use, and run by
// name after that.
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "src/primitives/hex.h"
#include "src/primitives/secure.h"
#include "src/primitives/sha256.h"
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

// A connection, what each of its transactions begins with, and the
// statements prepared on it (when it prepares them).
struct PgHandle {
  PGconn* conn = nullptr;
  bool readOnly = false;  // a command that only reads
  int64_t lockWaitMilliseconds = kLockWaitMilliseconds;
  bool prepare = false;
  std::unordered_map<std::string, std::string> prepared;  // statement text → name
};

// A prepared statement's name is its text's digest: should a session turn
// out not to be the connection's own, a statement of the same name there is
// the same statement, never another one run with these parameters.
std::string statementName(const std::string& sql) {
  Sha256Context context;
  sha256Init(context);
  sha256Update(context, reinterpret_cast<const uint8_t*>(sql.data()),
               static_cast<uint32_t>(sql.size()));
  uint8_t digest[kSha256DigestSize];
  sha256Final(context, digest);
  char hex[2 * 12 + 1];
  hexEncodeUpper(hex, digest, 12);
  hex[2 * 12] = '\0';
  return std::string("quorvin_") + hex;
}

// More distinct texts than a batch sends: past it, statements go unprepared.
constexpr std::size_t kPreparedLimit = 32;

// What the server says when a named statement is missing on its session, or
// another's of the same name is there: the session is not the connection's
// own, as behind a pooler in transaction mode.
constexpr char kNoSuchStatement[] = "26000";
constexpr char kStatementExists[] = "42P05";
constexpr char kPoolerHint[] =
    " (the server session does not hold this connection's prepared statements: a pooler in "
    "transaction mode, such as PgBouncer's pool_mode = transaction, stands between; start "
    "quorvin serve with --transaction-pooler)";

PgHandle& stateOf(Connection& connection) { return *static_cast<PgHandle*>(connection.handle); }
PGconn* handleOf(Connection& connection) { return stateOf(connection).conn; }

std::string messageOf(const char* text) {
  std::string message = text != nullptr ? text : "";
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  return message.empty() ? "PostgreSQL failed without a message" : message;
}

// Parameters as libpq takes them: text, or a null pointer for NULL.
struct ParamTexts {
  std::vector<std::string> texts;
  std::vector<const char*> values;

  explicit ParamTexts(const std::vector<SqlValue>& params)
      : texts(params.size()), values(params.size(), nullptr) {
    for (std::size_t i = 0; i < params.size(); ++i) {
      if (params[i].kind == SqlValue::Kind::kNull) continue;
      texts[i] = params[i].kind == SqlValue::Kind::kInteger ? std::to_string(params[i].integer)
                                                            : params[i].text;
      values[i] = texts[i].c_str();
    }
  }
};

bool isCommit(const std::string& sql) { return sql == "COMMIT"; }
bool endsTransaction(const std::string& sql) { return sql == "COMMIT" || sql == "ROLLBACK"; }

// noteLost marks |connection| lost when libpq says it is gone; a COMMIT on
// its way (|committing|) may or may not have been stored. True when lost.
bool noteLost(Connection& connection, bool committing, std::string& error) {
  if (pq().status(handleOf(connection)) != CONNECTION_BAD) return false;
  connection.lost = true;
  if (committing && !connection.commitUnknown) {
    connection.commitUnknown = true;
    error = "the connection was lost during COMMIT, so whether the transaction was stored is "
            "unknown (" + error + ")";
  }
  return true;
}

// takeResult reads the |result| of |sql| (and frees it): whether it
// succeeded, its rows, or a one-line |error|.
bool takeResult(Connection& connection, const std::string& sql, PGresult* result,
                std::vector<SqlRow>* rows, bool committing, std::string& error) {
  const ExecStatusType status = pq().resultStatus(result);
  bool ok = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
  if (!ok) {
    error = messageOf(result != nullptr ? pq().resultErrorMessage(result)
                                        : pq().errorMessage(handleOf(connection)));
    const char* code = result != nullptr ? pq().resultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    if (stateOf(connection).prepare && code != nullptr &&
        (std::strcmp(code, kNoSuchStatement) == 0 || std::strcmp(code, kStatementExists) == 0 ||
         error.find("prepared statement") != std::string::npos))
      error += kPoolerHint;
    noteLost(connection, committing, error);
  } else if (isCommit(sql) && std::strcmp(pq().cmdStatus(result), "COMMIT") != 0) {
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

// How long past its lock wait a server may stay silent before its connection
// is given up: one that still acknowledges every byte (a frozen process, a
// machine whose kernel still answers) would otherwise hold the caller for
// ever, which tcp_user_timeout cannot see.
constexpr std::chrono::milliseconds kSilenceAllowance{4000};

// awaitResult is libpq's getResult, waiting at most until |deadline| for the
// server to say something; past it |silent| is set and null returned.
PGresult* awaitResult(PGconn* conn, std::chrono::steady_clock::time_point deadline, bool& silent) {
  while (pq().isBusy(conn) == 1) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      silent = true;
      return nullptr;
    }
    pollfd wait{pq().socket(conn), POLLIN, 0};
    const int ready = poll(&wait, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) break;  // getResult reports the failure
    if (ready > 0 && pq().consumeInput(conn) != 1) break;
  }
  return pq().getResult(conn);
}

// A pipeline libpq cannot go on with: the connection is given up, as one the
// server dropped would be.
bool abandon(Connection& connection, bool committing, std::string& error) {
  error = messageOf(pq().errorMessage(handleOf(connection)));
  if (!noteLost(connection, committing, error)) {
    connection.lost = true;
    connection.commitUnknown = committing;
  }
  return false;
}

// One statement as the pipeline sends it: the caller's |statement|-th, or
// one added to open or close a transaction (kAdded); |own| when it runs in a
// transaction the backend opened for it.
constexpr std::size_t kAdded = static_cast<std::size_t>(-1);
struct Sent {
  const std::string* sql;
  const std::vector<SqlValue>* params;
  std::size_t statement;
  bool own = false;
};

const std::string kBegin = "BEGIN";
const std::string kCommit = "COMMIT";
const std::string kReadOnly = "SET TRANSACTION READ ONLY";
const std::vector<SqlValue> kNoParams;

// pipelineOf lays out |statements| as sent: each transaction begins with the
// connection's settings, and statements outside the caller's transactions
// run in one of the backend's own, committed at the end of their run, as the
// server would have run them in the pipeline's implicit transaction.
std::vector<Sent> pipelineOf(const PgHandle& state, const std::vector<SqlStatement>& statements,
                             const std::string& lockWait) {
  std::vector<Sent> sent;
  sent.reserve(statements.size() + 4);
  const auto begin = [&](std::size_t statement, bool own) {
    sent.push_back(Sent{&kBegin, &kNoParams, statement, own});
    if (state.readOnly) sent.push_back(Sent{&kReadOnly, &kNoParams, kAdded, own});
    sent.push_back(Sent{&lockWait, &kNoParams, kAdded, own});
  };
  bool open = pq().transactionStatus(state.conn) != PQTRANS_IDLE;
  bool own = false;  // the open transaction is the backend's
  const auto closeOwn = [&] {
    if (own) sent.push_back(Sent{&kCommit, &kNoParams, kAdded, true});
    own = open = false;
  };
  for (std::size_t i = 0; i < statements.size(); ++i) {
    const SqlStatement& statement = statements[i];
    if (statement.sql == kBegin) {
      closeOwn();
      begin(i, false);
      open = true;
    } else if (endsTransaction(statement.sql)) {
      sent.push_back(Sent{&statement.sql, &statement.params, i, own});
      own = open = false;
    } else {
      if (!open) {
        begin(kAdded, true);
        open = own = true;
      }
      sent.push_back(Sent{&statement.sql, &statement.params, i, own});
    }
  }
  closeOwn();
  return sent;
}

// The statements go out in one pipeline with one sync at its end: the server
// runs them in order, and after a failure skips the rest up to the sync, as
// a transaction that failed would refuse them anyway. Each statement answers
// with one result and a null that ends it; the sync with one result.
bool postgresExecMany(Connection& connection, const std::vector<SqlStatement>& statements,
                      std::vector<std::vector<SqlRow>>* rows, std::string& error) {
  if (rows != nullptr) rows->assign(statements.size(), {});
  if (statements.empty()) return true;
  PgHandle& state = stateOf(connection);
  PGconn* conn = state.conn;
  // Once a COMMIT is sent, a lost connection leaves its outcome unknown,
  // whichever statement's result was being read.
  const bool committing = std::any_of(statements.begin(), statements.end(),
                                      [](const SqlStatement& s) { return isCommit(s.sql); });
  const std::string lockWait =
      "SET LOCAL lock_timeout = " + std::to_string(state.lockWaitMilliseconds);
  const std::vector<Sent> sent = pipelineOf(state, statements, lockWait);
  // What the pipeline answers, in order: a prepare (its text) or a
  // statement.
  struct Answer {
    const std::string* preparing;
    const Sent* statement;
  };
  std::vector<Answer> answers;
  std::unordered_map<std::string, std::string> preparing;
  if (pq().enterPipelineMode(conn) != 1) return abandon(connection, false, error);
  for (const Sent& statement : sent) {
    const ParamTexts texts(*statement.params);
    const int count = static_cast<int>(texts.values.size());
    const std::string* name = nullptr;
    // The statements the backend adds are too short to be worth a name.
    if (state.prepare && statement.statement != kAdded) {
      if (const auto known = state.prepared.find(*statement.sql); known != state.prepared.end()) {
        name = &known->second;
      } else if (const auto pending = preparing.find(*statement.sql); pending != preparing.end()) {
        name = &pending->second;
      } else if (state.prepared.size() + preparing.size() < kPreparedLimit) {
        const auto [added, inserted] =
            preparing.emplace(*statement.sql, statementName(*statement.sql));
        name = &added->second;
        if (pq().sendPrepare(conn, name->c_str(), statement.sql->c_str(), count, nullptr) != 1)
          return abandon(connection, committing, error);
        answers.push_back(Answer{&added->first, &statement});
      }
    }
    const int queued =
        name != nullptr
            ? pq().sendQueryPrepared(conn, name->c_str(), count, texts.values.data(), nullptr,
                                     nullptr, 0)
            : pq().sendQueryParams(conn, statement.sql->c_str(), count, nullptr,
                                   texts.values.data(), nullptr, nullptr, 0);
    if (queued != 1) return abandon(connection, committing, error);
    answers.push_back(Answer{nullptr, &statement});
  }
  if (pq().pipelineSync(conn) != 1) return abandon(connection, committing, error);
  // A lock wait of 0 waits as long as the lock is held: then so does this.
  const bool bounded = state.lockWaitMilliseconds > 0;
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(state.lockWaitMilliseconds) + kSilenceAllowance;
  bool silent = false;
  const auto next = [&] {
    return bounded ? awaitResult(conn, deadline, silent) : pq().getResult(conn);
  };
  const auto gaveUp = [&] {
    connection.lost = true;
    connection.commitUnknown = connection.commitUnknown || committing;
    error = std::string("the server sent nothing for ") +
            std::to_string(state.lockWaitMilliseconds + kSilenceAllowance.count()) +
            " ms; the connection is given up" +
            (committing ? ", and whether the transaction was stored is unknown" : "");
    return false;
  };
  bool ok = true;
  bool ownFailed = false;
  for (const Answer& answer : answers) {
    PGresult* result = next();
    if (silent) return gaveUp();
    if (result == nullptr) return abandon(connection, committing, error);
    const Sent& statement = *answer.statement;
    if (answer.preparing != nullptr) {
      // Known from now on only once the server has it.
      const bool prepared = pq().resultStatus(result) == PGRES_COMMAND_OK;
      if (prepared) state.prepared.emplace(*answer.preparing, preparing.at(*answer.preparing));
      if (ok && !prepared) {
        ok = takeResult(connection, *answer.preparing, result, nullptr, committing, error);
        ownFailed = !ok && statement.own;
      } else {
        pq().clear(result);
      }
    } else if (ok) {
      std::vector<SqlRow>* into = rows != nullptr && statement.statement != kAdded
                                      ? &(*rows)[statement.statement]
                                      : nullptr;
      ok = takeResult(connection, *statement.sql, result, into, committing, error);
      ownFailed = !ok && statement.own;
    } else {
      pq().clear(result);
    }
    if (connection.lost) return false;
    for (PGresult* more; (more = next()) != nullptr;) pq().clear(more);
    if (silent) return gaveUp();
  }
  PGresult* sync = next();
  if (silent) return gaveUp();
  const bool synced = sync != nullptr && pq().resultStatus(sync) == PGRES_PIPELINE_SYNC;
  pq().clear(sync);
  if (!synced || pq().exitPipelineMode(conn) != 1) {
    std::string ignored;
    abandon(connection, committing, ok ? error : ignored);
    return false;
  }
  // A statement that failed in a transaction of the backend's own leaves it
  // aborted; the caller, who opened none, expects none open.
  if (ownFailed && pq().transactionStatus(conn) != PQTRANS_IDLE) {
    PGresult* rollback = pq().execParams(conn, "ROLLBACK", 0, nullptr, nullptr, nullptr, nullptr, 0);
    if (pq().resultStatus(rollback) != PGRES_COMMAND_OK) {
      std::string ignored;
      abandon(connection, false, ignored);
    }
    pq().clear(rollback);
  }
  return ok;
}

bool postgresExec(Connection& connection, const std::string& sql,
                  const std::vector<SqlValue>& params, std::vector<SqlRow>* rows,
                  std::string& error) {
  std::vector<std::vector<SqlRow>> results;
  const bool ok = postgresExecMany(connection, {SqlStatement{sql, params}},
                                   rows != nullptr ? &results : nullptr, error);
  if (ok && rows != nullptr)
    for (SqlRow& row : results[0]) rows->push_back(std::move(row));
  return ok;
}

// The wait is kept here and set in each transaction (SET LOCAL), never on
// the session.
bool postgresSetLockWait(Connection& connection, int64_t milliseconds, std::string&) {
  stateOf(connection).lockWaitMilliseconds = milliseconds;
  return true;
}

void postgresClose(Connection* connection) {
  pq().finish(handleOf(*connection));
  delete &stateOf(*connection);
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
    .setLockWait = postgresSetLockWait,
    .exec = postgresExec,
    .execMany = postgresExecMany,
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
                  std::string& error, const ConnectionOptions& options) {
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
  // Waits for another server's lock as long as SQLite waits for its file,
  // and a command that only reads cannot write, whatever it runs: both set
  // in each transaction, as above.
  out = Connection{.backend = &kPostgresBackend,
                   .handle = new PgHandle{conn, access == StoreAccess::kRead, kLockWaitMilliseconds,
                                          options.prepareStatements, {}}};
  return true;
}

}  // namespace quorvin::store
