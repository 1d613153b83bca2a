// The service under the operator's hands and under faults: SIGTERM and
// SIGKILL in the middle of a load, SIGHUP reloading the client secret, and a
// PostgreSQL server that goes away and comes back. Throughout, an answer of
// "accepted" means a committed acceptance, and no passcode passes twice.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <sqlite3.h>

#include <chrono>
#include <cstring>
#include <map>
#include <regex>
#include <sstream>

#include "service_fixture.h"

namespace quorvin::test {
namespace {

constexpr int kTokens = 24;
constexpr int kClients = 8;

std::vector<std::string> tokenNames() {
  std::vector<std::string> tokens;
  for (int i = 0; i < kTokens; ++i) tokens.push_back("user" + std::to_string(i));
  return tokens;
}

std::map<std::string, int> acceptedAnswers(const std::vector<LoadAnswer>& answers) {
  std::map<std::string, int> counts;
  for (const LoadAnswer& entry : answers)
    if (entry.answer.status == 200 && resultOf(entry.answer) == "accepted") ++counts[entry.token];
  return counts;
}

class ServiceOperations : public ServiceTest {
 protected:
  void issueAll() {
    for (const std::string& token : tokenNames()) issue(token);
  }
  ToolRun storeLog() { return run({"log", "--limit", "1000000"}); }
};
INSTANTIATE_TEST_SUITE_P(Stores, ServiceOperations, storeBackends(), backendName);

// A service started before the first enrolment (a unit or a runit service
// that comes up at boot) creates the store as the first `issue` would,
// private whatever the umask, says so, answers for unknown tokens as for any
// other, and verifies the tokens issued into it afterwards.
TEST_P(ServiceOperations, StartsOnAStoreThatDoesNotExistYet) {
  const mode_t umaskBefore = umask(0);
  ServiceProcess service = startService();
  umask(umaskBefore);
  ASSERT_GT(service.pid, 0);
  EXPECT_NE(readFile(service.logPath).find("created a new, empty store"), std::string::npos)
      << readFile(service.logPath);
  if (!postgres()) {
    struct stat info {};
    ASSERT_EQ(stat(store_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
  }
  const std::string passcode = passcodeOf(kSeedHex, kNowStep);
  const HttpAnswer unknown = send(unixTarget(service), verifyCall("alice", passcode));
  EXPECT_EQ(unknown.status, 200) << unknown.body;
  EXPECT_EQ(resultOf(unknown), "unknown") << unknown.body;

  issue("alice");
  const HttpAnswer accepted = send(unixTarget(service), verifyCall("alice", passcode));
  EXPECT_EQ(resultOf(accepted), "accepted") << accepted.body;
  const HttpAnswer replay = send(unixTarget(service), verifyCall("alice", passcode));
  EXPECT_EQ(resultOf(replay), "rejected") << replay.body;
  EXPECT_EQ(stopService(service, SIGTERM), 0) << readFile(service.logPath);
}

// A store that fails every batch (its events table gone, as a botched
// migration would leave it) gets 503s, and the log says the store's own
// reason once, not once per request, and no passcode.
TEST_P(ServiceOperations, A503FromTheStoreLogsTheStoresReasonOncePerCause) {
  issue("alice");
  ServiceProcess service = startService();
  const std::string passcode = passcodeOf(kSeedHex, kNowStep);
  sql("ALTER TABLE events RENAME TO events_away");
  for (int i = 0; i < 10; ++i) {
    const HttpAnswer answer = send(unixTarget(service), verifyCall("alice", passcode));
    EXPECT_EQ(answer.status, 503) << answer.body;
  }
  const std::string log = readFile(service.logPath);
  std::istringstream lines(log);
  int said = 0;
  for (std::string line; std::getline(lines, line);)
    if (line.find("the store failed, answered 503") != std::string::npos) {
      ++said;
      EXPECT_NE(line.find("events"), std::string::npos) << line;
    }
  EXPECT_EQ(said, 1) << log;
  EXPECT_EQ(log.find(passcode), std::string::npos) << "the log holds a passcode";
  // Put back, the store answers again, and the passcode was never spent.
  sql("ALTER TABLE events_away RENAME TO events");
  const HttpAnswer accepted = send(unixTarget(service), verifyCall("alice", passcode));
  EXPECT_EQ(resultOf(accepted), "accepted") << accepted.body;
}

TEST_P(ServiceOperations, SigtermUnderLoadAnswersEveryVerificationItTook) {
  issueAll();
  ServiceProcess service = startService();
  Load load(tcpTarget(service), tokenNames(), passcodeOf(kSeedHex, kNowStep), kClients);
  ASSERT_TRUE(waitFor([&] { return load.answered() >= kTokens / 2; }, 10));
  EXPECT_EQ(stopService(service, SIGTERM), 0) << readFile(service.logPath);
  const std::vector<LoadAnswer> answers = load.finish();
  for (const LoadAnswer& entry : answers) {
    // Answered in full, refused while stopping (503), or never taken (no connection).
    EXPECT_TRUE(entry.answer.status == 200 || entry.answer.status == 503 || entry.answer.status == 0)
        << entry.answer.status << " " << entry.answer.body;
  }
  // Every acceptance committed was answered, and every answered one committed.
  const auto answered = acceptedAnswers(answers);
  EXPECT_EQ(acceptedEvents(storeLog()), answered);
  for (const auto& [token, count] : answered) EXPECT_EQ(count, 1) << token;
  EXPECT_NE(readFile(service.logPath).find("quorvin serve: stopped"), std::string::npos);
}

// sendVerification writes one verification request to |target| and returns
// the connection, unread.
int sendVerification(const Target& target, const std::string& token) {
  const int fd = connectTo(target);
  if (fd < 0) return -1;
  const std::string request = requestText(target, verifyCall(token, "00000000"));
  if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    close(fd);
    return -1;
  }
  return fd;
}

// Requests whose clients hung up while their batch waited for the store
// still end once the batch has committed: SIGTERM afterwards finds nothing
// in flight and stops cleanly. The test holds the store's write lock so that
// the requests are surely waiting when their clients leave.
TEST_F(SqliteServiceTest, RequestsWhoseClientsLeftDoNotHoldUpTheStop) {
  for (const std::string& token : tokenNames()) issue(token);
  // A bound long enough that the requests wait for the lock while the test
  // watches them; the next test holds the service to the default one.
  ServiceProcess service = startService({"--answer-within", "120"});
  sqlite3* lock = nullptr;
  ASSERT_EQ(sqlite3_open(store_.c_str(), &lock), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(lock, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  std::vector<int> clients;
  for (const std::string& token : tokenNames()) {
    const int fd = sendVerification(unixTarget(service), token);
    ASSERT_GE(fd, 0);
    clients.push_back(fd);
  }
  // The service has read every request once each waits for the lock.
  const std::string waiting = "\nquorvin_requests_waiting " + std::to_string(clients.size()) + "\n";
  ASSERT_TRUE(waitFor([&] {
    return send(unixTarget(service), {"GET", "/metrics", "", {}}).body.find(waiting) != std::string::npos;
  }, 30));
  for (const int fd : clients) close(fd);
  sqlite3_exec(lock, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(lock);
  // The batch verifies and commits for clients that are gone.
  ASSERT_TRUE(waitFor([&] { return run({"log", "--limit", "1000"}).out.find("rejected") !=
                                   std::string::npos; },
                      10));
  EXPECT_EQ(stopService(service, SIGTERM), 0);
  EXPECT_EQ(readFile(service.logPath).find("unanswered"), std::string::npos);
}

// Another process holding the store's write lock longer than the bound: every
// verification is answered 503 within the 5 s bound, the store's own lock
// wait included, never when the lock is finally released.
TEST_F(SqliteServiceTest, AStoreLockedLongerThanTheBoundGives503WithinIt) {
  for (const std::string& token : tokenNames()) issue(token);
  ServiceProcess service = startService();
  sqlite3* lock = nullptr;
  ASSERT_EQ(sqlite3_open(store_.c_str(), &lock), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(lock, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  std::vector<HttpCall> calls;
  for (const std::string& token : tokenNames()) calls.push_back(verifyCall(token, "12345678"));
  const auto started = std::chrono::steady_clock::now();
  const std::vector<HttpAnswer> answers = sendTogether(unixTarget(service), calls);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  sqlite3_exec(lock, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(lock);
  for (const HttpAnswer& answer : answers) EXPECT_EQ(answer.status, 503) << answer.body;
  // The bound, and a second for the clients' own threads on a loaded machine;
  // the lock was held for as long as the answers took, and would have been
  // waited out for 30 s before.
  EXPECT_LT(seconds, 6.0);
  // Once the lock is gone, the same service verifies again (after its pause
  // before reopening the store).
  EXPECT_TRUE(waitFor(
      [&] { return resultOf(send(unixTarget(service), verifyCall("user0", "12345678"))) == "rejected"; },
      30));
  EXPECT_EQ(stopService(service, SIGTERM), 0);
}

// A whole row copied, then written back after an acceptance (record, floor,
// flags and binding, all valid under the key): the running service refuses
// the older row as damaged instead of letting the passcode pass again.
TEST_F(SqliteServiceTest, ARowWrittenBackOverALaterOneIsRefused) {
  issue("alice");
  ServiceProcess service = startService();
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(store_.c_str(), &writer), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(writer, "CREATE TEMP TABLE saved AS SELECT * FROM tokens WHERE id = 'alice'",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  const std::string passcode = passcodeOf(kSeedHex, kNowStep);
  ASSERT_EQ(resultOf(send(unixTarget(service), verifyCall("alice", passcode))), "accepted");
  ASSERT_EQ(sqlite3_exec(writer,
                         "DELETE FROM tokens WHERE id = 'alice'; INSERT INTO tokens SELECT * FROM saved",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(writer);
  EXPECT_EQ(resultOf(send(unixTarget(service), verifyCall("alice", passcode))), "damaged");
  EXPECT_NE(run({"log", "alice"}).out.find("rolled back"), std::string::npos) << run({"log", "alice"}).out;
  EXPECT_EQ(stopService(service, SIGTERM), 0);
  EXPECT_NE(readFile(service.logPath).find("token alice: its row holds generation 1 replay floor 0"),
            std::string::npos)
      << readFile(service.logPath);
}

// A PostgreSQL address whose server accepts connections and never answers
// (a black hole behind a firewall, a hung server): the tool and the service
// give up within seconds instead of waiting for ever.
TEST_F(SqliteServiceTest, ABlackHoledPostgresIsGivenUpWithinSeconds) {
  const int hole = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(hole, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(hole, 16), 0);  // the kernel completes connections; nobody reads them
  ASSERT_EQ(getsockname(hole, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string store = "host=127.0.0.1 port=" + std::to_string(ntohs(address.sin_port)) +
                            " dbname=quorvin user=quorvin sslmode=disable";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"list"},
        std::vector<std::string>{"serve", "--listen", "unix:" + scratch_.file("hole.sock")}}) {
    const auto started = std::chrono::steady_clock::now();
    const ToolRun run = runWith({"QUORVIN_STORE=" + store}, args);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(run.status, 2) << args[0] << ": " << run.err;
    EXPECT_NE(run.err.find("timeout"), std::string::npos) << args[0] << ": " << run.err;
    EXPECT_LT(seconds, 15.0) << args[0];
  }
  close(hole);
}

TEST_P(ServiceOperations, SigkillUnderLoadLeavesEveryAnsweredAcceptanceStored) {
  issueAll();
  ServiceProcess service = startService();
  Load load(tcpTarget(service), tokenNames(), passcodeOf(kSeedHex, kNowStep), kClients);
  ASSERT_TRUE(waitFor([&] { return load.answered() >= kTokens / 2; }, 10));
  EXPECT_EQ(stopService(service, SIGKILL), 128 + SIGKILL);
  const std::vector<LoadAnswer> answers = load.finish();
  const auto stored = acceptedEvents(storeLog());
  for (const auto& [token, count] : acceptedAnswers(answers)) {
    EXPECT_EQ(count, 1) << token;
    EXPECT_EQ(stored.count(token), 1u) << token << " was answered accepted but is not stored";
  }
  for (const auto& [token, count] : stored) EXPECT_EQ(count, 1) << token;
  // A new service on the same store: the passcode passes for no token again.
  ServiceProcess again = startService();
  for (const std::string& token : tokenNames()) {
    const HttpAnswer answer = send(tcpTarget(again), verifyCall(token, passcodeOf(kSeedHex, kNowStep)));
    EXPECT_EQ(resultOf(answer), stored.count(token) ? "rejected" : "accepted") << token;
  }
  EXPECT_EQ(stopService(again, SIGTERM), 0);
}

TEST_F(SqliteServiceTest, SighupReloadsTheClientSecretOrKeepsTheOld) {
  issue("alice");
  ServiceProcess service = startService();
  const HttpCall health{"GET", "/v1/health", "", {}};
  ASSERT_EQ(send(tcpTarget(service), health).status, 200);

  const std::string next = "the-next-client-secret-fedcba9876543210";
  writeFile(secretFile_, next + "\n");
  kill(service.pid, SIGHUP);
  ASSERT_TRUE(waitFor([&] { return send({&service, true, next}, health).status == 200; }, 10));
  EXPECT_EQ(send(tcpTarget(service), health).status, 401);

  // A file that fails the rules: the service says so and keeps the secret.
  writeFile(secretFile_, "short\n");
  kill(service.pid, SIGHUP);
  ASSERT_TRUE(waitFor(
      [&] { return readFile(service.logPath).find("client secret kept") != std::string::npos; }, 10));
  EXPECT_EQ(send({&service, true, next}, health).status, 200);
  EXPECT_EQ(send({&service, true, "short"}, health).status, 401);
  EXPECT_EQ(stopService(service, SIGTERM), 0);
  // Each reload said what it did with each secret, and nothing it did not.
  const std::string log = readFile(service.logPath);
  const auto times = [&](const std::string& what) {
    std::size_t count = 0;
    for (auto at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++count;
    return count;
  };
  EXPECT_EQ(times("reload: record key reloaded"), 2u) << log;
  EXPECT_EQ(times("reload: client secret reloaded"), 1u) << log;
  EXPECT_EQ(times("reload: client secret kept as it was"), 1u) << log;
}

TEST_F(SqliteServiceTest, PostgresGoingAwayGives503AndTheServiceRecovers) {
  DedicatedPostgres server;
  ASSERT_TRUE(server.ok()) << "could not start a PostgreSQL server of the test's own";
  const std::vector<std::string> env{"QUORVIN_STORE=" + server.conninfo()};
  for (const std::string& token : tokenNames())
    ASSERT_EQ(runWith(env, {"issue", token, "--seed", "-"}, std::string(kSeedHex) + "\n").status, 0);
  ServiceProcess service = startService({}, env);
  Load load(tcpTarget(service), tokenNames(), passcodeOf(kSeedHex, kNowStep), kClients, 10);
  ASSERT_TRUE(waitFor([&] { return load.answered() >= kTokens; }, 10));

  ASSERT_TRUE(server.stop());
  const HttpCall health{"GET", "/v1/health", "", {}};
  ASSERT_TRUE(waitFor([&] { return send(tcpTarget(service), health).status == 503; }, 10));
  const int beforeReturn = load.answered();
  ASSERT_TRUE(waitFor([&] { return load.answered() > beforeReturn + kClients; }, 10))
      << "requests hang while the store is away";
  ASSERT_TRUE(server.start());
  // The service reconnects by itself.
  EXPECT_TRUE(waitFor([&] { return send(tcpTarget(service), health).status == 200; }, 10));
  const std::vector<LoadAnswer> answers = load.finish();

  int unavailable = 0;
  for (const LoadAnswer& entry : answers) {
    EXPECT_TRUE(entry.answer.status == 200 || entry.answer.status == 503)
        << entry.answer.status << " " << entry.answer.body;
    unavailable += entry.answer.status == 503;
  }
  EXPECT_GT(unavailable, 0);
  const auto stored = acceptedEvents(runWith(env, {"log", "--limit", "1000000"}));
  for (const auto& [token, count] : acceptedAnswers(answers)) {
    EXPECT_EQ(count, 1) << token;
    EXPECT_EQ(stored.count(token), 1u) << token;
  }
  for (const auto& [token, count] : stored) EXPECT_EQ(count, 1) << token;
  EXPECT_EQ(stopService(service, SIGTERM), 0);
}

}  // namespace
}  // namespace quorvin::test

namespace quorvin::test {
namespace {

// A free loopback port: bound, read and released; the service binds it again
// through its activator a moment later.
int freePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// Socket activation as systemd does it, by systemd's own activator: the
// service takes the sockets it is handed, a Unix socket without a secret and
// a TCP one that requires it.
TEST_F(SqliteServiceTest, ServesTheSocketsSystemdHandsOver) {
  const char* activator = "/usr/bin/systemd-socket-activate";
  ASSERT_EQ(access(activator, X_OK), 0) << "systemd-socket-activate is part of the systemd package";
  issue("alice");
  ServiceProcess service;
  service.socketPath = scratch_.file("activated.sock");
  service.logPath = scratch_.file("activated.log");
  service.port = freePort();
  std::vector<std::string> args{activator, "-l", service.socketPath,
                                "-l", "127.0.0.1:" + std::to_string(service.port)};
  for (const std::string& setting : env_)
    if (setting.rfind("QUORVIN_", 0) == 0) {
      args.push_back("-E");
      args.push_back(setting);
    }
  for (const char* word : {QUORVIN_TOOL_PATH, "serve", "--client-secret-file"}) args.push_back(word);
  args.push_back(secretFile_);
  std::vector<char*> argv;
  for (std::string& word : args) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = env_;
  std::vector<char*> envp;
  for (std::string& word : env) envp.push_back(word.data());
  envp.push_back(nullptr);
  service.pid = fork();
  if (service.pid == 0) {
    const int log = open(service.logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (log < 0 || dup2(log, 1) < 0 || dup2(log, 2) < 0) _exit(127);
    execve(activator, argv.data(), envp.data());
    _exit(127);
  }
  running_.push_back(service);
  // The activator listens at once and starts the service at the first
  // connection. Its socket file appears at bind, before it listens, and a
  // connection in between is refused and starts nothing: wait for the lines
  // it writes once each socket listens.
  const std::string tcpAddress = "127.0.0.1:" + std::to_string(service.port);
  ASSERT_TRUE(waitFor(
      [&] {
        const std::string log = readFile(service.logPath);
        return log.find("Listening on " + service.socketPath + " as") != std::string::npos &&
               log.find("Listening on " + tcpAddress + " as") != std::string::npos;
      },
      30))
      << readFile(service.logPath);
  const HttpAnswer local =
      send(unixTarget(service), verifyCall("alice", passcodeOf(kSeedHex, kNowStep)));
  EXPECT_EQ(resultOf(local), "accepted") << local.body << readFile(service.logPath);
  EXPECT_EQ(send(Target{&service, true}, verifyCall("alice", "12345678")).status, 401);
  EXPECT_EQ(resultOf(send(tcpTarget(service), verifyCall("alice", "12345678"))), "rejected");
  // The service says where it listens once its listeners are running, and a
  // connection the activator queued may be answered before that line is
  // written: wait for the lines rather than read the log at one instant.
  const std::string unixLine = "listening on unix:" + service.socketPath;
  const std::string tcpLine = "listening on " + tcpAddress;
  std::string log;
  EXPECT_TRUE(waitFor(
      [&] {
        log = readFile(service.logPath);
        return log.find(unixLine) != std::string::npos && log.find(tcpLine) != std::string::npos;
      },
      30))
      << log;
  EXPECT_EQ(stopService(service, SIGTERM), 0);
}

// listenOn makes a listening Unix socket at |path|, as systemd does for a
// socket unit; -1 on failure.
int listenOn(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      listen(fd, 16) == 0)
    return fd;
  if (fd >= 0) close(fd);
  return -1;
}

// systemd keeps the sockets it hands over and passes them to the service's
// next start: a stop leaves them listening, so that a client connecting
// while the service restarts waits in the socket's queue, not refused. The
// test holds systemd's copy of the socket.
TEST_F(SqliteServiceTest, ASocketSystemdHandedOverOutlivesTheStop) {
  issue("alice");
  ServiceProcess service;
  service.socketPath = scratch_.file("handed.sock");
  service.logPath = scratch_.file("handed.log");
  const int systemdCopy = listenOn(service.socketPath);
  ASSERT_GE(systemdCopy, 0) << std::strerror(errno);
  service.pid = spawnActivated({QUORVIN_TOOL_PATH, "serve"}, env_, systemdCopy, "/dev/null",
                               "/dev/null", service.logPath);
  running_.push_back(service);
  ASSERT_TRUE(waitFor(
      [&] {
        return readFile(service.logPath).find("listening on unix:" + service.socketPath) !=
               std::string::npos;
      },
      30))
      << readFile(service.logPath);
  const HttpAnswer answer =
      send(unixTarget(service), verifyCall("alice", passcodeOf(kSeedHex, kNowStep)));
  EXPECT_EQ(resultOf(answer), "accepted") << answer.body << readFile(service.logPath);
  EXPECT_EQ(stopService(service, SIGTERM), 0) << readFile(service.logPath);

  const int client = connectTo(unixTarget(service));
  EXPECT_GE(client, 0) << "the socket refuses connections after the stop: " << std::strerror(errno);
  pollfd queued{systemdCopy, POLLIN, 0};
  EXPECT_EQ(poll(&queued, 1, 5000), 1);
  const int next = accept4(systemdCopy, nullptr, nullptr, SOCK_CLOEXEC);
  EXPECT_GE(next, 0) << std::strerror(errno);
  for (const int fd : {next, client, systemdCopy})
    if (fd >= 0) close(fd);
}

}  // namespace
}  // namespace quorvin::test
