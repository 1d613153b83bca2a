// The service when its PostgreSQL server goes away for good or for a moment:
// a primary with a synchronous standby, the primary killed (or frozen) under
// load and the standby promoted; a restart of the one server; a connection lost while its
// COMMIT was on the way; a batch the server holds past the answer bound.
// Every server is the test's own, on Unix sockets in a scratch folder, run as
// the postgres user when the test runs as root, and stopped by its process
// id. Throughout, an answer of "accepted" means an acceptance that the
// surviving server holds, and no passcode passes twice.
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "failover_load.h"
#include "service_fixture.h"

namespace quorvin::test {
namespace {

using Clock = std::chrono::steady_clock;

// One PostgreSQL cluster in |root|/|name|, listening only on a Unix socket in
// |root| on its own port number.
class Cluster {
 public:
  Cluster(std::string root, std::string name, int port, std::string bin, std::string as)
      : root_(std::move(root)),
        data_(root_ + "/" + name),
        port_(port),
        bin_(std::move(bin)),
        as_(std::move(as)) {}
  ~Cluster() {
    if (started_) stop();
  }

  std::string conninfo() const {
    return "host=" + root_ + " port=" + std::to_string(port_) + " dbname=postgres user=quorvin";
  }
  const std::string& root() const { return root_; }
  int port() const { return port_; }

  bool init() {
    return system(as_ + bin_ + "/initdb -D " + data_ + " -U quorvin -A trust -E UTF8 --no-sync >" +
                  data_ + ".initdb.log 2>&1");
  }
  // copyOf makes this cluster a streaming standby of |primary|.
  bool copyOf(const Cluster& primary) {
    return system(as_ + bin_ + "/pg_basebackup -h " + primary.root_ + " -p " +
                  std::to_string(primary.port_) + " -U quorvin -D " + data_ +
                  " -R -X stream -c fast --no-sync >" + data_ + ".basebackup.log 2>&1");
  }
  // start starts the server with |settings| (-c NAME=VALUE ...) on top of the
  // test's own: a test server's data need not survive the machine's crash,
  // only the server's.
  bool start(const std::string& settings = "") {
    started_ = system(as_ + bin_ + "/pg_ctl -D " + data_ + " -l " + data_ + ".log -w -o \"-k " +
                      root_ + " -p " + std::to_string(port_) +
                      " -c listen_addresses='' -c fsync=off -c dynamic_shared_memory_type=mmap " +
                      settings + "\" start >/dev/null 2>&1");
    return started_;
  }
  bool stop() {
    started_ = false;
    return system(as_ + bin_ + "/pg_ctl -D " + data_ + " -m fast -w stop >/dev/null 2>&1");
  }
  bool promote() {
    return system(as_ + bin_ + "/pg_ctl -D " + data_ + " -w promote >/dev/null 2>&1");
  }
  // pidFileLines gives the lines of the server's postmaster.pid: its process
  // id first, its shared memory segment seventh.
  std::vector<std::string> pidFileLines() const {
    std::istringstream file(shellOutput("cat " + data_ + "/postmaster.pid"));
    std::vector<std::string> lines(7);
    for (std::string& each : lines) std::getline(file, each);
    return lines;
  }
  // serverProcesses gives the postmaster and every process it started.
  std::vector<pid_t> serverProcesses() const {
    const pid_t pid = static_cast<pid_t>(std::atol(pidFileLines()[0].c_str()));
    if (pid <= 0) return {};
    std::vector<pid_t> processes{pid};
    std::istringstream children(shellOutput("ps -o pid= --ppid " + std::to_string(pid)));
    for (long child = 0; children >> child;) processes.push_back(static_cast<pid_t>(child));
    return processes;
  }
  // signalAll sends |signal| to every process of the server.
  bool signalAll(int signal) const {
    const std::vector<pid_t> processes = serverProcesses();
    return !processes.empty() && std::all_of(processes.begin(), processes.end(), [&](pid_t process) {
      return kill(process, signal) == 0;
    });
  }
  // crash kills the server at once, the postmaster and every process it
  // started, as the loss of its machine would; then removes the shared
  // memory segment that the killed server leaves behind.
  bool crash() {
    const std::vector<std::string> line = pidFileLines();
    const std::vector<pid_t> processes = serverProcesses();
    if (processes.empty()) return false;
    for (const pid_t process : processes) kill(process, SIGKILL);
    started_ = false;
    // Each gone, or a zombie that nobody has reaped yet.
    const bool gone = waitFor(
        [&] {
          return std::all_of(processes.begin(), processes.end(), [](pid_t process) {
            const std::string state = shellOutput("cut -d ' ' -f 3 /proc/" +
                                                  std::to_string(process) + "/stat 2>/dev/null");
            return state.empty() || state == "Z";
          });
        },
        10);
    std::istringstream segment(line[6]);
    std::string key, id;
    if (segment >> key >> id) static_cast<void>(system("ipcrm -m " + id + " 2>/dev/null"));
    return gone;
  }
  // query runs each of |statements| with psql, one after another, and
  // returns their rows, unaligned, one a line.
  std::string queries(const std::vector<std::string>& statements) const {
    std::string command = bin_ + "/psql \"" + conninfo() + "\" -XAtq";
    for (const std::string& sql : statements) command += " -c \"" + sql + "\"";
    return shellOutput(command + " 2>&1");
  }
  std::string query(const std::string& sql) const { return queries({sql}); }
  // settles waits until a new session sees |setting| at |value|, which it
  // does once the server has read its configuration again.
  bool settles(const std::string& setting, const std::string& value) const {
    return waitFor([&] { return query("SHOW " + setting) == value; }, 30);
  }
  std::string log() const { return shellOutput("cat " + data_ + ".log"); }

 private:
  static bool system(const std::string& command) { return std::system(command.c_str()) == 0; }
  std::string root_, data_;
  int port_;
  std::string bin_, as_;
  bool started_ = false;
};

// A scratch folder for clusters, theirs when the test runs as root (the
// server refuses to run as root).
class ClusterRoot {
 public:
  ClusterRoot() {
    bin_ = shellOutput("ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1");
    char pattern[] = "/tmp/quorvin-pg-failover-XXXXXX";
    if (bin_.empty() || mkdtemp(pattern) == nullptr) return;
    path_ = pattern;
    if (geteuid() == 0) {
      if (std::system(("chown postgres: " + path_).c_str()) != 0) return;
      as_ = "runuser -u postgres -- ";
    }
    ok_ = true;
  }
  ~ClusterRoot() {
    if (!path_.empty()) std::filesystem::remove_all(path_);
  }
  bool ok() const { return ok_; }
  Cluster cluster(const std::string& name, int port) const {
    return Cluster(path_, name, port, bin_, as_);
  }

 private:
  bool ok_ = false;
  std::string path_, bin_, as_;
};

class FailoverTest : public ServiceTestBase {
 protected:
  FailoverTest() : ServiceTestBase("sqlite") {}

  // issueTokens issues |count| tokens with the fixed seed on the store that
  // |env| names, in one import.
  std::vector<std::string> issueTokens(const std::vector<std::string>& env, int count) {
    EXPECT_EQ(
        runWith(env, {"issue", "seedling", "--seed", "-"}, std::string(kSeedHex) + "\n").status, 0);
    const ToolRun exported = runWith(env, {"export", "seedling"});
    std::istringstream line(exported.out);
    std::string name, record;
    line >> name >> record;
    std::vector<std::string> tokens;
    std::string lines;
    for (int i = 0; i < count; ++i) {
      tokens.push_back("user" + std::to_string(i));
      lines += tokens.back() + " " + record + "\n";
    }
    const ToolRun imported = runWith(env, {"import"}, lines);
    EXPECT_EQ(imported.status, 0) << imported.err;
    return tokens;
  }
};

// 1 and 2: that many services, the primary killed. 3: one service, the
// primary's processes stopped (SIGSTOP) as a machine that is lost but whose
// kernel still acknowledges every byte leaves them: its connections never
// fail by themselves, and the service must give them up.
class SynchronousStandbyFailover : public FailoverTest,
                                   public ::testing::WithParamInterface<int> {
 protected:
  int serviceCount() const { return GetParam() == 2 ? 2 : 1; }
  bool frozen() const { return GetParam() == 3; }
};
std::string servicesName(const ::testing::TestParamInfo<int>& given) {
  return given.param == 1 ? "OneService" : given.param == 2 ? "TwoServices" : "OneServiceFrozenPrimary";
}
INSTANTIATE_TEST_SUITE_P(Services, SynchronousStandbyFailover, ::testing::Values(1, 2, 3),
                         servicesName);

TEST_P(SynchronousStandbyFailover, EveryAcceptanceSurvivesThePrimarysLoss) {
  // More tokens than the load can reach before the failover is over: the
  // clients stop when told, after the promoted standby has answered for a
  // while, however fast the machine is.
  constexpr int kTokens = 1000;
  constexpr int kClients = 8;
  constexpr int kDoneBeforeCrash = 20;
  constexpr int kDoneAfterPromotion = 40;
  ClusterRoot root;
  ASSERT_TRUE(root.ok()) << "no PostgreSQL server to start (scripts/install-deps installs one)";
  Cluster primary = root.cluster("primary", 5432);
  Cluster standby = root.cluster("standby", 5433);
  ASSERT_TRUE(primary.init());
  // The settings that make an answered acceptance survive the primary: a
  // commit returns once the named standby has its record on disk.
  ASSERT_TRUE(
      primary.start("-c synchronous_standby_names=quorvin_standby -c synchronous_commit=on"))
      << primary.log();
  ASSERT_TRUE(standby.copyOf(primary));
  ASSERT_TRUE(standby.start("-c cluster_name=quorvin_standby")) << standby.log();
  ASSERT_TRUE(waitFor(
      [&] { return primary.query("SELECT sync_state FROM pg_stat_replication") == "sync"; }, 30))
      << primary.query("SELECT application_name, state, sync_state FROM pg_stat_replication");

  // The operator's connection string names both servers; the service
  // connects to whichever takes writes. The second run names the standby
  // first and leaves target_session_attrs out: what changes the store asks
  // for the primary by itself.
  const bool standbyFirst = GetParam() == 2;
  const Cluster& first = standbyFirst ? standby : primary;
  const Cluster& second = standbyFirst ? primary : standby;
  const std::string both = "host=" + first.root() + "," + second.root() +
                           " port=" + std::to_string(first.port()) + "," +
                           std::to_string(second.port()) + " dbname=postgres user=quorvin" +
                           (standbyFirst ? "" : " target_session_attrs=read-write");
  const std::vector<std::string> env{"QUORVIN_STORE=" + both};
  const std::vector<std::string> tokens = issueTokens(env, kTokens);
  std::vector<ServiceProcess> services;
  for (int i = 0; i < serviceCount(); ++i) services.push_back(startService({}, env));

  // Each client takes the next token not yet taken, one after another: the
  // right passcode (accepted), then a wrong one (rejected), each sent again
  // after a 503 until it is answered, until it is told to stop.
  const std::string passcode = passcodeOf(kSeedHex, kNowStep);
  const std::string wrong = passcodeOf(kSeedHex, kNowStep - 100);
  RightThenWrongLoad load(
      kClients,
      [&](int c) { return tcpTarget(services[static_cast<std::size_t>(c) % services.size()]); },
      tokens, passcode, wrong, std::chrono::milliseconds(0), false);
  if (!waitFor([&] { return load.tokensDone() >= kDoneBeforeCrash; }, 30)) {
    load.stop();
    FAIL() << "the load did not start";
  }
  const auto crashed = Clock::now();
  const bool killed = frozen() ? primary.signalAll(SIGSTOP) : primary.crash();
  const int doneAtCrash = load.tokensDone();
  const bool promotedOk = killed && standby.promote();
  const auto promoted = Clock::now();
  const int doneAtPromotion = load.tokensDone();
  // The load goes on past the promotion, so that answers after it are seen.
  waitFor([&] { return load.tokensDone() >= doneAtPromotion + kDoneAfterPromotion; }, 30);
  load.stop();
  // The frozen server is let go only now, and killed at once.
  if (frozen()) {
    primary.signalAll(SIGCONT);
    primary.crash();
  }
  ASSERT_TRUE(killed);
  ASSERT_TRUE(promotedOk) << standby.log();

  const std::vector<Sent> sent = load.sent();
  const Tally counted = tally(sent, passcode);
  const std::map<std::string, int>& accepted = counted.accepted;
  const int unavailable = counted.unavailable;
  const double longest = counted.longest;
  auto firstAfterPromotion = Clock::time_point::max();
  for (const Sent& one : sent)
    if (one.status == 200 && one.answeredAt >= promoted)
      firstAfterPromotion = std::min(firstAfterPromotion, one.answeredAt);
  ASSERT_LT(doneAtCrash, kTokens) << "the load ended before the primary was lost";
  ASSERT_LT(doneAtPromotion + kDoneAfterPromotion, kTokens)
      << "the load ran out of tokens before the promoted standby had answered for a while";
  ASSERT_NE(firstAfterPromotion, Clock::time_point::max());
  const double recovery = std::chrono::duration<double>(firstAfterPromotion - promoted).count();
  std::printf(
      "failover with %d service(s): %zu verifications sent, %zu tokens accepted, %d answered "
      "503 (unavailable); primary %s, standby promoted %.3f s later; answering again "
      "%.3f s after the promotion; longest wait %.3f s\n",
      serviceCount(), sent.size(), accepted.size(), unavailable, frozen() ? "frozen" : "killed",
      std::chrono::duration<double>(promoted - crashed).count(), recovery, longest);
  RecordProperty("unavailable", unavailable);
  // A frozen server's connections are given up once it has been silent past
  // the lock wait (under a second) and 4 s more, and each new one passes
  // over it only after connect_timeout (3 s); a worker's first attempt may
  // be cut short by the answer bound and be made again. Without the bound
  // on silence the service never answers again while the server is frozen.
  EXPECT_LE(recovery, frozen() ? 20.0 : 1.0) << "the service did not find the promoted standby by itself";
  EXPECT_LT(longest, kAnswerWithinSeconds) << "a verification waited past the answer bound";
  EXPECT_GT(accepted.size(), 0u);

  // The promoted standby holds every acceptance answered, before, during and
  // after the loss: its event and a replay floor at or past the passcode.
  const std::vector<std::string> promotedStore{"QUORVIN_STORE=" + standby.conninfo()};
  const auto stored = acceptedEvents(runWith(promotedStore, {"log", "--limit", "1000000"}));
  std::map<std::string, long long> floors;
  {
    std::istringstream rows(standby.query("SELECT id, replay_floor FROM tokens"));
    for (std::string row; std::getline(rows, row);)
      floors[row.substr(0, row.find('|'))] = std::atoll(row.substr(row.find('|') + 1).c_str());
  }
  for (const auto& [token, count] : accepted) {
    EXPECT_EQ(count, 1) << token << " was accepted twice";
    EXPECT_EQ(stored.count(token), 1u)
        << token << " was answered accepted; the new primary lost it";
    EXPECT_GE(floors[token], kNowStep) << token;
  }
  for (const auto& [token, count] : stored) EXPECT_EQ(count, 1) << token;
  // Replayed now, no accepted passcode passes again.
  for (const auto& [token, count] : accepted)
    EXPECT_EQ(resultOf(send(tcpTarget(services[0]), verifyCall(token, passcode))), "rejected")
        << token;
  for (ServiceProcess& service : services) EXPECT_EQ(stopService(service, SIGTERM), 0);
}

// One server of the test's own, started before the test, no standby.
class OneServerFailover : public FailoverTest {
 protected:
  void SetUp() override {
    FailoverTest::SetUp();
    ASSERT_TRUE(root_.ok()) << "no PostgreSQL server to start (scripts/install-deps installs one)";
    ASSERT_TRUE(server_.init());
    ASSERT_TRUE(server_.start()) << server_.log();
  }

  // requireStandby makes every commit wait for the synchronous standby
  // |name| (none when empty), once new sessions, the service's among them,
  // see the setting: a reload is asynchronous.
  bool requireStandby(const std::string& name) {
    const std::string change = name.empty()
                                   ? "ALTER SYSTEM RESET synchronous_standby_names"
                                   : "ALTER SYSTEM SET synchronous_standby_names = '" + name + "'";
    return server_.queries({change, "SELECT pg_reload_conf()"}) == "t" &&
           server_.settles("synchronous_standby_names", name);
  }
  std::string commitsWaitingForStandby() const {
    return server_.query("SELECT count(*) FROM pg_stat_activity WHERE wait_event = 'SyncRep'");
  }

  ClusterRoot root_;
  Cluster server_ = root_.cluster("server", 5432);
  const std::vector<std::string> env_{"QUORVIN_STORE=" + server_.conninfo()};
};

// A PostgreSQL restart while the service is idle: each pooled connection
// finds out on its next use and connects again, costing no answer, and the
// health check says so steadily.
TEST_F(OneServerFailover, APostgresRestartCostsNoAnswerAndHealthDoesNotAlternate) {
  const std::vector<std::string> tokens = issueTokens(env_, 16);
  ServiceProcess service = startService({"--store-connections", "4"}, env_);
  const HttpCall health{"GET", "/v1/health", "", {}};
  // Every worker connects, answering a round of verifications together.
  std::vector<HttpCall> round;
  for (const std::string& token : tokens) round.push_back(verifyCall(token, "000000"));
  for (const HttpAnswer& answer : sendTogether(tcpTarget(service), round))
    ASSERT_EQ(answer.status, 200) << answer.body;

  ASSERT_TRUE(server_.stop());
  ASSERT_TRUE(server_.start()) << server_.log();
  std::vector<long> statuses;
  for (int i = 0; i < 5; ++i) {
    statuses.push_back(send(tcpTarget(service), health).status);
    for (const HttpAnswer& answer : sendTogether(tcpTarget(service), round))
      statuses.push_back(answer.status);
  }
  for (const long status : statuses) EXPECT_EQ(status, 200);
  EXPECT_EQ(stopService(service, SIGTERM), 0);
}

// A connection lost while its COMMIT waits for a synchronous standby that
// never comes: the server has committed locally, the service cannot know,
// and answers 503, never "accepted"; the token's next attempt reads what the
// server kept.
TEST_F(OneServerFailover, ACommitWhoseOutcomeIsUnknownIsAnswered503) {
  issueTokens(env_, 1);
  ServiceProcess service = startService({"--store-connections", "1"}, env_);
  ASSERT_TRUE(requireStandby("absent"));

  const std::string passcode = passcodeOf(kSeedHex, kNowStep);
  HttpAnswer answer;
  std::thread client([&] { answer = send(tcpTarget(service), verifyCall("user0", passcode), 30); });
  // The commit waits for the standby; its connection is then ended.
  const bool waiting = waitFor([&] { return commitsWaitingForStandby() == "1"; }, 30);
  EXPECT_TRUE(waiting);
  EXPECT_EQ(
      server_.query("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE wait_event = "
                   "'SyncRep'"),
      waiting ? "t" : "");
  client.join();
  EXPECT_EQ(answer.status, 503) << answer.body;
  ASSERT_TRUE(requireStandby(""));

  // The server did commit: the acceptance is stored, and the passcode,
  // tried again, is below the floor.
  EXPECT_EQ(acceptedEvents(runWith(env_, {"log"})).count("user0"), 1u);
  const HttpAnswer replay = send(tcpTarget(service), verifyCall("user0", passcode));
  EXPECT_EQ(resultOf(replay), "rejected") << replay.status << " " << replay.body;
  const HttpAnswer metrics = send(tcpTarget(service), {"GET", "/metrics", "", {}});
  EXPECT_NE(metrics.body.find("\nquorvin_store_commits_unknown_total 1\n"), std::string::npos)
      << metrics.body;
  EXPECT_EQ(stopService(service, SIGTERM), 0);
  EXPECT_NE(readFile(service.logPath).find("lost during a commit"), std::string::npos)
      << readFile(service.logPath);
}

// A batch the server holds: a commit waiting for a synchronous standby that
// is gone, or a statement sent to a server gone silent (stopped, as a lost
// machine or a cut network leaves it). The service still answers within its
// bound, 503 and never "accepted", and leaves the statement alone
// (cancelling a commit that waits for a standby makes the server report it
// done without the standby); once the server goes on, the batch lands, and
// the token's next attempt reads it.
TEST_F(OneServerFailover, ABatchTheServerHoldsIsAnswered503WithinTheBound) {
  issueTokens(env_, 2);
  ServiceProcess service = startService({"--store-connections", "1"}, env_);
  // The service's connection is open before the server holds anything.
  ASSERT_EQ(send(tcpTarget(service), {"GET", "/v1/health", "", {}}).status, 200);
  struct Hold {
    const char* what;
    std::function<bool()> hold;
    std::function<bool()> stillHeld;  // empty: a stopped server answers no question
    std::function<bool()> release;
  };
  const Hold holds[] = {
      {"a commit waiting for a missing synchronous standby",
       [&] { return requireStandby("absent"); },
       [&] { return commitsWaitingForStandby() == "1"; }, [&] { return requireStandby(""); }},
      {"a statement sent to a stopped server", [&] { return server_.signalAll(SIGSTOP); }, {},
       [&] { return server_.signalAll(SIGCONT); }},
  };
  for (std::size_t i = 0; i < std::size(holds); ++i) {
    const Hold& each = holds[i];
    SCOPED_TRACE(each.what);
    const std::string token = "user" + std::to_string(i);
    const std::string passcode = passcodeOf(kSeedHex, kNowStep);
    ASSERT_TRUE(each.hold());
    const Clock::time_point sent = Clock::now();
    const HttpAnswer answer = send(tcpTarget(service), verifyCall(token, passcode), 30);
    const double waited = std::chrono::duration<double>(Clock::now() - sent).count();
    EXPECT_EQ(answer.status, 503) << answer.body;
    EXPECT_LT(waited, kAnswerWithinSeconds);
    if (each.stillHeld) {
      EXPECT_TRUE(each.stillHeld());
    }
    ASSERT_TRUE(each.release());
    // The replay waits for the held batch, which holds its token.
    const HttpAnswer replay = send(tcpTarget(service), verifyCall(token, passcode));
    EXPECT_EQ(resultOf(replay), "rejected") << replay.status << " " << replay.body;
    EXPECT_EQ(acceptedEvents(runWith(env_, {"log"})).count(token), 1u);
  }
  const HttpAnswer metrics = send(tcpTarget(service), {"GET", "/metrics", "", {}});
  EXPECT_NE(metrics.body.find("\nquorvin_store_held_verifications_total 2\n"), std::string::npos)
      << metrics.body;
  EXPECT_EQ(stopService(service, SIGTERM), 0);
  EXPECT_NE(readFile(service.logPath).find("held a batch past the answer bound"),
            std::string::npos)
      << readFile(service.logPath);
}

// A held batch whose connection is then lost before its commit was sent
// runs again on a new connection, but only for the verifications still
// waiting: one already answered 503 leaves nothing stored, so the same
// passcode, typed again, logs in.
TEST_F(OneServerFailover, AHeldBatchRunsAgainOnlyForVerificationsStillWaiting) {
  issueTokens(env_, 1);
  ServiceProcess service = startService({"--store-connections", "1"}, env_);
  ASSERT_EQ(send(tcpTarget(service), {"GET", "/v1/health", "", {}}).status, 200);
  const std::string backend = server_.query(
      "SELECT pid FROM pg_stat_activity WHERE backend_type = 'client backend' AND pid <> "
      "pg_backend_pid()");
  ASSERT_GT(std::atol(backend.c_str()), 0) << backend;

  const std::string passcode = passcodeOf(kSeedHex, kNowStep);
  ASSERT_TRUE(server_.signalAll(SIGSTOP));
  const HttpAnswer answer = send(tcpTarget(service), verifyCall("user0", passcode), 30);
  EXPECT_EQ(answer.status, 503) << answer.body;
  // The service's backend ends as soon as the server goes on, before it
  // reads what the batch sent.
  ASSERT_EQ(kill(static_cast<pid_t>(std::atol(backend.c_str())), SIGTERM), 0);
  ASSERT_TRUE(server_.signalAll(SIGCONT));

  const HttpAnswer again = send(tcpTarget(service), verifyCall("user0", passcode));
  EXPECT_EQ(resultOf(again), "accepted") << again.status << " " << again.body;
  EXPECT_EQ(acceptedEvents(runWith(env_, {"log"})).count("user0"), 1u);
  EXPECT_EQ(stopService(service, SIGTERM), 0);
}

}  // namespace
}  // namespace quorvin::test
