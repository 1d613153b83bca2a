// The service and the tool through PgBouncer (Debian 12's 1.18), in session
// and in transaction pooling, in front of the tests' PostgreSQL server: a
// pooler of its own per test on a Unix socket in a scratch folder, with
// fewer server connections than the service and the tool hold, so that
// their transactions take turns on the same server connections. In
// transaction pooling nothing of a session survives between transactions:
// a prepared statement or a SET kept on one server connection would be
// missing on the next, or leak into another client's transactions.
#include <libpq-fe.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>

#include "service_fixture.h"

namespace quorvin::test {
namespace {

constexpr char kPgBouncer[] = "/usr/sbin/pgbouncer";
// Only the name of the socket file in the scratch folder: no TCP port.
constexpr char kSocketPort[] = "6432";

// One value of a libpq connection string, "" when it has none.
std::string conninfoValue(const std::string& conninfo, const char* keyword) {
  char* message = nullptr;
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &message);
  if (message != nullptr) PQfreemem(message);
  std::string value;
  for (PQconninfoOption* option = options; option != nullptr && option->keyword != nullptr; ++option)
    if (std::strcmp(option->keyword, keyword) == 0 && option->val != nullptr) value = option->val;
  PQconninfoFree(options);
  return value;
}

// adminStatement runs |sql| on the tests' server itself, outside any
// transaction (CREATE DATABASE cannot run in one).
bool adminStatement(const std::string& sql, std::string& error) {
  PGconn* conn = PQconnectdb(std::getenv(kTestPostgresVariable));
  PGresult* result = PQstatus(conn) == CONNECTION_OK ? PQexec(conn, sql.c_str()) : nullptr;
  const bool ok = result != nullptr && PQresultStatus(result) == PGRES_COMMAND_OK;
  if (!ok) error = sql + ": " + PQerrorMessage(conn);
  PQclear(result);
  PQfinish(conn);
  return ok;
}

// A PgBouncer of the test's own in front of a database of its own.
class PgBouncer {
 public:
  bool start(const std::string& poolMode, std::string& error) {
    static int serial = 0;
    database_ = "quorvin_pooled_" + std::to_string(getpid()) + "_" + std::to_string(++serial);
    if (!adminStatement("CREATE DATABASE " + database_, error)) return false;
    created_ = true;
    const std::string server = std::getenv(kTestPostgresVariable);
    const std::string host = conninfoValue(server, "host");
    const std::string port = conninfoValue(server, "port");
    const std::string user = conninfoValue(server, "user");
    writeFile(dir_.file("users.txt"), "\"" + user + "\" \"\"\n");
    writeFile(dir_.file("pgbouncer.ini"),
              "[databases]\n"
              "quorvin = host=" + host + (port.empty() ? "" : " port=" + port) +
                  " dbname=" + database_ + " user=" + user + "\n"
              "[pgbouncer]\n"
              "listen_addr =\n"
              "listen_port = " + kSocketPort + "\n"
              "unix_socket_dir = " + dir_.path() + "\n"
              "auth_type = trust\n"
              "auth_file = " + dir_.file("users.txt") + "\n"
              "pool_mode = " + poolMode + "\n"
              // In transaction pooling fewer than the service's store
              // connections and the tool's, so that clients share server
              // connections; a session holds its own for as long as it
              // lasts, so there every client needs one.
              "default_pool_size = " + (poolMode == "transaction" ? "2" : "10") + "\n"
              "max_client_conn = 200\n"
              "logfile = " + dir_.file("pgbouncer.log") + "\n");
    std::vector<std::string> argv{kPgBouncer};
    // PgBouncer refuses to run as root; the server's own user it is then.
    if (geteuid() == 0) {
      if (std::system(("chown -R postgres: " + dir_.path()).c_str()) != 0) {
        error = "cannot give the pooler's folder to postgres";
        return false;
      }
      argv.insert(argv.end(), {"-u", "postgres"});
    }
    argv.push_back(dir_.file("pgbouncer.ini"));
    program_ = std::make_unique<BackgroundProgram>(dir_, argv, cleanEnvironment({}));
    const std::string socket = dir_.path() + "/.s.PGSQL." + kSocketPort;
    if (!waitFor([&] { return std::filesystem::exists(socket) || !program_->running(); }, 10) ||
        !program_->running()) {
      error = "pgbouncer did not start: " + program_->errors() + readFile(dir_.file("pgbouncer.log"));
      return false;
    }
    return true;
  }

  ~PgBouncer() {
    program_.reset();  // stopped by its process id
    std::string ignored;
    if (created_) adminStatement("DROP DATABASE IF EXISTS " + database_ + " WITH (FORCE)", ignored);
  }

  std::string conninfo() const {
    return "host=" + dir_.path() + " port=" + kSocketPort + " dbname=quorvin user=" +
           conninfoValue(std::getenv(kTestPostgresVariable), "user");
  }
  std::string log() const { return readFile(dir_.file("pgbouncer.log")); }

 private:
  ScratchDir dir_;
  std::string database_;
  bool created_ = false;
  std::unique_ptr<BackgroundProgram> program_;
};

class PgBouncerPooling : public ServiceTestBase, public ::testing::WithParamInterface<std::string> {
 protected:
  PgBouncerPooling() : ServiceTestBase("postgresql") {}
  void SetUp() override {
    ServiceTestBase::SetUp();
    if (IsSkipped()) return;
    if (!std::filesystem::exists(kPgBouncer)) GTEST_SKIP() << "needs pgbouncer (Debian package pgbouncer)";
    std::string error;
    ASSERT_TRUE(bouncer_.start(GetParam(), error)) << error;
    store_ = bouncer_.conninfo();
    std::erase_if(env_, [](const std::string& e) { return e.rfind("QUORVIN_STORE=", 0) == 0; });
    env_.push_back("QUORVIN_STORE=" + store_);
  }
  PgBouncer bouncer_;
};
INSTANTIATE_TEST_SUITE_P(Pools, PgBouncerPooling, ::testing::Values("session", "transaction"),
                         [](const auto& param) { return param.param; });

// Every kind of command (creating the store, changing, reading, verifying)
// through the pooler, the reading ones between the service's batches; the
// service's 32 concurrent requests with one passcode accept it once, and
// its replay is refused; nothing is answered 503.
TEST_P(PgBouncerPooling, TheServiceAndEveryCommandWorkThroughIt) {
  const std::vector<std::string> tokens{"alice", "bob", "carol", "dave"};
  for (const std::string& token : tokens) issue(token);
  const std::string passcode = passcodeOf(kSeedHex, kNowStep);
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"list"}, {"inspect", "alice"}, {"export"}, {"log"}, {"code", "alice"}, {"key", "status"},
           {"upgrade"}, {"disable", "dave"}, {"enable", "dave"}, {"unlock", "dave"}}) {
    const ToolRun ran = run(args);
    EXPECT_EQ(ran.status, 0) << args[0] << ": " << ran.err;
  }
  const ToolRun verified = run({"verify", "dave", passcode});
  EXPECT_EQ(verified.out, "accepted\n") << verified.err;

  // The service prepares its statements on a session of its own; behind a
  // transaction pooler it is told to send them unnamed.
  std::vector<std::string> serveArgs{"--store-connections", "4"};
  if (GetParam() == "transaction") serveArgs.push_back("--transaction-pooler");
  ServiceProcess service = startService(serveArgs);
  ASSERT_GT(service.pid, 0);
  const std::vector<HttpAnswer> answers =
      sendTogether(tcpTarget(service), std::vector<HttpCall>(32, verifyCall("alice", passcode)));
  int accepted = 0, rejected = 0;
  for (const HttpAnswer& answer : answers) {
    EXPECT_EQ(answer.status, 200) << answer.body;
    accepted += resultOf(answer) == "accepted";
    rejected += resultOf(answer) == "rejected";
  }
  EXPECT_EQ(accepted, 1);
  EXPECT_EQ(rejected, 31);
  // A reading command between the service's transactions, on the same
  // server connections: its read-only setting must not reach them.
  EXPECT_EQ(run({"list"}).status, 0);
  EXPECT_EQ(resultOf(send(unixTarget(service), verifyCall("alice", passcode))), "rejected");
  for (const char* token : {"bob", "carol"}) {
    const HttpAnswer answer = send(unixTarget(service), verifyCall(token, passcode));
    EXPECT_EQ(resultOf(answer), "accepted") << token << ": " << answer.body;
    EXPECT_EQ(run({"inspect", token}).status, 0);
  }
  EXPECT_EQ(resultOf(send(unixTarget(service), verifyCall("dave", passcode))), "rejected");

  const std::map<std::string, int> logged = acceptedEvents(run({"log", "--limit", "1000"}));
  EXPECT_EQ(logged, (std::map<std::string, int>{{"alice", 1}, {"bob", 1}, {"carol", 1}, {"dave", 1}}));
  const std::string serviceLog = readFile(service.logPath);
  EXPECT_EQ(serviceLog.find("status=503"), std::string::npos) << serviceLog;
  EXPECT_EQ(serviceLog.find("the store failed"), std::string::npos) << serviceLog;
  EXPECT_EQ(stopService(service, SIGTERM), 0) << serviceLog;
}

}  // namespace
}  // namespace quorvin::test
