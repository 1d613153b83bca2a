// The service in front of a PostgreSQL cluster that Patroni runs: three etcd
// members and three PostgreSQL nodes, each under its own Patroni agent, on
// loopback ports chosen at run time, with synchronous_mode on. Patroni, not
// the test, decides which node leads after each loss. The service names the
// three nodes in one connection string and finds the writable one itself.
// Throughout, an answer of "accepted" means an acceptance that the last
// leader holds, and no passcode passes twice.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "failover_load.h"
#include "service_fixture.h"

namespace quorvin::test {
namespace {

using Clock = std::chrono::steady_clock;

// freePort asks the kernel for a loopback port nobody holds now. Another
// program may take it before ours does; every program here fails loudly if
// so, and the chance is small.
int freePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  close(fd);
  return port;
}

std::vector<pid_t> childrenOf(pid_t parent) {
  std::istringstream children(shellOutput("ps -o pid= --ppid " + std::to_string(parent)));
  std::vector<pid_t> found;
  for (long child = 0; children >> child;) found.push_back(static_cast<pid_t>(child));
  return found;
}

// One node: its Patroni agent and the PostgreSQL server the agent runs.
struct Node {
  std::string name;
  int restPort = 0;
  int pgPort = 0;
  std::string dataDir;
  pid_t agent = -1;
};

// The cluster, in a scratch folder of its own (the postgres user's when the
// test runs as root: PostgreSQL refuses to run as root), stopped by process
// id when it goes out of scope, whatever happened.
class PatroniCluster {
 public:
  PatroniCluster() {
    bin_ = shellOutput("ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1");
    char pattern[] = "/tmp/quorvin-patroni-XXXXXX";
    if (bin_.empty() || mkdtemp(pattern) == nullptr) return;
    dir_ = pattern;
    if (geteuid() == 0) {
      const passwd* user = getpwnam("postgres");
      if (user == nullptr || chown(dir_.c_str(), user->pw_uid, user->pw_gid) != 0) return;
      uid_ = user->pw_uid;
      gid_ = user->pw_gid;
    }
    ok_ = true;
  }
  ~PatroniCluster() {
    for (const Node& node : nodes_) {
      if (node.agent > 0) kill(node.agent, SIGKILL);
      signalServer(node, SIGKILL);
    }
    for (const pid_t member : etcd_) kill(member, SIGKILL);
    for (const pid_t started : started_) waitpid(started, nullptr, 0);
    // A killed server leaves its shared memory segment behind.
    for (const std::string& segment : segments_)
      static_cast<void>(std::system(("ipcrm -m " + segment + " 2>/dev/null").c_str()));
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  bool ok() const { return ok_; }
  const std::string& dir() const { return dir_; }

  // start starts three etcd members and three agents, which bootstrap one
  // leader and two replicas of it.
  bool start() {
    int clientPorts[3], peerPorts[3];
    std::string initial, hosts;
    for (int i = 0; i < 3; ++i) {
      clientPorts[i] = freePort();
      peerPorts[i] = freePort();
      initial += (i ? "," : "") + std::string("e") + std::to_string(i) +
                 "=http://127.0.0.1:" + std::to_string(peerPorts[i]);
      hosts += (i ? "," : "") + std::string("127.0.0.1:") + std::to_string(clientPorts[i]);
    }
    for (int i = 0; i < 3; ++i) {
      const std::string client = "http://127.0.0.1:" + std::to_string(clientPorts[i]);
      const std::string peer = "http://127.0.0.1:" + std::to_string(peerPorts[i]);
      const pid_t member = spawn({"/usr/bin/etcd", "--name", "e" + std::to_string(i), "--data-dir",
                                  dir_ + "/e" + std::to_string(i), "--listen-client-urls", client,
                                  "--advertise-client-urls", client, "--listen-peer-urls", peer,
                                  "--initial-advertise-peer-urls", peer, "--initial-cluster",
                                  initial, "--initial-cluster-state", "new",
                                  "--initial-cluster-token", "quorvin-test"},
                                 dir_ + "/e" + std::to_string(i) + ".log");
      if (member < 0) return false;
      etcd_.push_back(member);
    }
    for (int i = 0; i < 3; ++i) {
      Node node;
      node.name = "node" + std::to_string(i);
      node.restPort = freePort();
      node.pgPort = freePort();
      node.dataDir = dir_ + "/" + node.name;
      const std::string config = dir_ + "/" + node.name + ".yml";
      std::ofstream(config) << configuration(node, hosts);
      node.agent = spawn({"/usr/bin/patroni", config}, dir_ + "/" + node.name + ".log");
      if (node.agent < 0) return false;
      nodes_.push_back(node);
    }
    return true;
  }

  std::vector<Node>& nodes() { return nodes_; }

  // members reads the cluster as Patroni's REST API on any live node shows
  // it: each member's name, role (leader, sync_standby, replica) and state.
  std::map<std::string, std::pair<std::string, std::string>> members() const {
    for (const Node& node : nodes_) {
      const std::string text = shellOutput("curl -s -m 1 http://127.0.0.1:" +
                                           std::to_string(node.restPort) + "/cluster");
      const nlohmann::json cluster = nlohmann::json::parse(text, nullptr, false);
      if (!cluster.is_object() || !cluster.contains("members")) continue;
      std::map<std::string, std::pair<std::string, std::string>> found;
      for (const nlohmann::json& member : cluster["members"])
        found[member.value("name", "")] = {member.value("role", ""), member.value("state", "")};
      return found;
    }
    return {};
  }

  // readyForLoss finds the leader when it runs and names a synchronous
  // standby that the leader's server also counts as synchronous and
  // streaming: only then does every commit wait for a node that Patroni may
  // promote. Patroni promotes no node but that one, and rightly.
  const Node* readyForLoss() const {
    const auto found = members();
    std::string leader, standby;
    for (const auto& [name, roleAndState] : found) {
      if (roleAndState.second != "running") continue;
      if (roleAndState.first == "leader") leader = name;
      if (roleAndState.first == "sync_standby") standby = name;
    }
    const Node* node = byName(leader);
    if (node == nullptr || standby.empty()) return nullptr;
    const std::string sync =
        query(*node,
              "SELECT application_name FROM pg_stat_replication WHERE sync_state = 'sync' AND "
              "state = 'streaming'");
    return sync == standby ? node : nullptr;
  }
  const Node* leader() const {
    for (const auto& [name, roleAndState] : members())
      if (roleAndState.first == "leader" && roleAndState.second == "running") return byName(name);
    return nullptr;
  }

  std::string query(const Node& node, const std::string& sql) const {
    return shellOutput(bin_ + "/psql \"" + conninfo(node) + " connect_timeout=2\" -XAtqc \"" + sql +
                       "\" 2>&1");
  }
  static std::string conninfo(const Node& node) {
    return "host=127.0.0.1 port=" + std::to_string(node.pgPort) + " dbname=postgres user=quorvin";
  }

  // serverProcesses gives the node's postmaster and every process it
  // started, noting its shared memory segment for removal at the end.
  std::vector<pid_t> serverProcesses(const Node& node) {
    std::istringstream file(shellOutput("cat " + node.dataDir + "/postmaster.pid 2>/dev/null"));
    std::vector<std::string> lines(7);
    for (std::string& each : lines) std::getline(file, each);
    const pid_t postmaster = static_cast<pid_t>(std::atol(lines[0].c_str()));
    if (postmaster <= 0) return {};
    std::istringstream segment(lines[6]);
    std::string key, id;
    if (segment >> key >> id) segments_.insert(id);
    std::vector<pid_t> processes{postmaster};
    for (const pid_t child : childrenOf(postmaster)) processes.push_back(child);
    return processes;
  }
  // Each sets |at|, when given, to the moment its signals were sent: finding
  // the processes takes a while on a loaded machine.
  bool signalServer(const Node& node, int signal, Clock::time_point* at = nullptr) {
    const std::vector<pid_t> processes = serverProcesses(node);
    for (const pid_t process : processes) kill(process, signal);
    if (at != nullptr) *at = Clock::now();
    return !processes.empty();
  }
  // signalNode signals the agent and the server together, as the loss of
  // their machine would: the agent first, so that it does not see its
  // server go.
  bool signalNode(Node& node, int signal, Clock::time_point* at = nullptr) {
    const std::vector<pid_t> server = serverProcesses(node);
    if (node.agent <= 0 || server.empty()) return false;
    kill(node.agent, signal);
    for (const pid_t process : server) kill(process, signal);
    if (at != nullptr) *at = Clock::now();
    if (signal == SIGKILL) {
      waitpid(node.agent, nullptr, 0);
      started_.erase(std::remove(started_.begin(), started_.end(), node.agent), started_.end());
      node.agent = -1;
    }
    return true;
  }

  std::string logs() const {
    std::string all;
    for (const Node& node : nodes_)
      all += "== " + node.name + "\n" +
             shellOutput("tail -n 30 " + dir_ + "/" + node.name + ".log") + "\n";
    return all;
  }

 private:
  const Node* byName(const std::string& name) const {
    for (const Node& node : nodes_)
      if (node.name == name) return &node;
    return nullptr;
  }

  // The settings that keep the promise: synchronous_mode, so that a commit
  // returns once a named standby has it and only that standby may be
  // promoted; a short ttl and loop so that the test sees a failover in
  // seconds. A test server's data need not survive the machine, only the
  // server (fsync off).
  std::string configuration(const Node& node, const std::string& etcdHosts) const {
    const std::string rest = "127.0.0.1:" + std::to_string(node.restPort);
    const std::string pg = "127.0.0.1:" + std::to_string(node.pgPort);
    return "scope: quorvin\n"
           "name: " + node.name + "\n"
           "restapi:\n  listen: " + rest + "\n  connect_address: " + rest + "\n"
           "etcd3:\n  hosts: " + etcdHosts + "\n"
           "bootstrap:\n"
           "  dcs:\n"
           "    ttl: 10\n    loop_wait: 1\n    retry_timeout: 4\n"
           "    synchronous_mode: true\n"
           "    maximum_lag_on_failover: 1048576\n"
           "    postgresql:\n"
           "      use_pg_rewind: false\n"
           "      parameters:\n"
           "        synchronous_commit: 'on'\n"
           "        fsync: 'off'\n"
           "  initdb:\n  - encoding: UTF8\n  - auth: trust\n  - no-sync\n"
           "  pg_hba:\n"
           "  - local all all trust\n"
           "  - host all all 127.0.0.1/32 trust\n"
           "  - host replication all 127.0.0.1/32 trust\n"
           "postgresql:\n"
           "  listen: " + pg + "\n  connect_address: " + pg + "\n"
           "  data_dir: " + node.dataDir + "\n"
           "  bin_dir: " + bin_ + "\n"
           "  pgpass: " + dir_ + "/" + node.name + ".pgpass\n"
           "  authentication:\n"
           "    superuser:\n      username: quorvin\n"
           "    replication:\n      username: quorvin\n"
           "  parameters:\n"
           "    unix_socket_directories: " + dir_ + "\n"
           "    dynamic_shared_memory_type: mmap\n";
  }

  // spawn starts |argv| with its output in |logPath|, as the cluster's user.
  pid_t spawn(const std::vector<std::string>& argv, const std::string& logPath) {
    std::vector<char*> args;
    for (const std::string& each : argv) args.push_back(const_cast<char*>(each.c_str()));
    args.push_back(nullptr);
    const int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (log < 0 || (uid_ != 0 && fchown(log, uid_, gid_) != 0)) return -1;
    const std::string home = "HOME=" + dir_;
    const pid_t pid = fork();
    if (pid == 0) {
      // The agents and etcd live in the scratch folder, never in the
      // invoking user's home or settings.
      if (gid_ != 0 && (setgroups(0, nullptr) != 0 || setgid(gid_) != 0)) _exit(126);
      if (uid_ != 0 && setuid(uid_) != 0) _exit(126);
      if (chdir(dir_.c_str()) != 0) _exit(126);
      dup2(log, 1);
      dup2(log, 2);
      char* env[] = {const_cast<char*>(home.c_str()), const_cast<char*>("PATH=/usr/bin:/bin"),
                     const_cast<char*>("LC_ALL=C.UTF-8"), nullptr};
      execve(args[0], args.data(), env);
      _exit(127);
    }
    close(log);
    if (pid > 0) started_.push_back(pid);
    return pid;
  }

  bool ok_ = false;
  std::string dir_, bin_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::vector<pid_t> etcd_, started_;
  std::vector<Node> nodes_;
  std::set<std::string> segments_;
};

class PatroniFailover : public ServiceTestBase {
 protected:
  PatroniFailover() : ServiceTestBase("sqlite") {}
};

enum class Loss { kServerKilled, kNodeKilled, kNodeFrozen };

const char* describe(Loss loss) {
  switch (loss) {
    case Loss::kServerKilled: return "the leader's PostgreSQL killed";
    case Loss::kNodeKilled: return "the leader's agent and PostgreSQL killed";
    case Loss::kNodeFrozen: return "the leader's agent and PostgreSQL stopped (SIGSTOP)";
  }
  return "";
}

TEST_F(PatroniFailover, EveryAcceptanceSurvivesEachLossOfTheLeader) {
  for (const char* program : {"/usr/bin/patroni", "/usr/bin/etcd"})
    if (!std::filesystem::exists(program))
      GTEST_SKIP() << "needs Patroni and etcd (Debian packages patroni, etcd-server; "
                      "scripts/install-deps installs them)";
  // Clients pace themselves so that the tokens outlast the three losses on
  // any machine; each stops when told.
  constexpr int kTokens = 6000;
  constexpr int kClients = 4;
  constexpr auto kPause = std::chrono::milliseconds(50);
  constexpr int kDoneBefore = 10;  // tokens answered between losses, at least
  PatroniCluster cluster;
  ASSERT_TRUE(cluster.ok()) << "no PostgreSQL server to run (scripts/install-deps installs one)";
  ASSERT_TRUE(cluster.start());
  // Each look runs curl and psql: once every 200 ms is often enough.
  const auto readyForLoss = [&] {
    const Node* ready = cluster.readyForLoss();
    if (ready == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return ready;
  };
  ASSERT_TRUE(waitFor([&] { return readyForLoss() != nullptr; }, 90))
      << "the cluster did not bootstrap with a synchronous standby\n"
      << cluster.logs();

  std::string hosts, ports;
  for (const Node& node : cluster.nodes()) {
    hosts += (hosts.empty() ? "" : ",") + std::string("127.0.0.1");
    ports += (ports.empty() ? "" : ",") + std::to_string(node.pgPort);
  }
  const std::vector<std::string> env{"QUORVIN_STORE=host=" + hosts + " port=" + ports +
                                     " dbname=postgres user=quorvin target_session_attrs=read-write"};
  ASSERT_EQ(runWith(env, {"issue", "seedling", "--seed", "-"}, std::string(kSeedHex) + "\n").status,
            0);
  std::vector<std::string> tokens;
  {
    std::istringstream line(runWith(env, {"export", "seedling"}).out);
    std::string name, record, lines;
    line >> name >> record;
    for (int i = 0; i < kTokens; ++i) {
      tokens.push_back("user" + std::to_string(i));
      lines += tokens.back() + " " + record + "\n";
    }
    const ToolRun imported = runWith(env, {"import"}, lines);
    ASSERT_EQ(imported.status, 0) << imported.err;
  }
  ServiceProcess service = startService({}, env);

  // Each client takes the next token not yet taken: the right passcode
  // (accepted), then a wrong one (rejected), each sent again after a 503
  // until it is answered.
  const std::string passcode = passcodeOf(kSeedHex, kNowStep);
  const std::string wrong = passcodeOf(kSeedHex, kNowStep - 100);
  RightThenWrongLoad load(kClients, [&](int) { return tcpTarget(service); }, tokens, passcode,
                          wrong, kPause, true);

  struct Case {
    Loss loss;
    std::string leader;
    Clock::time_point at;
    std::string next;  // the leader once answers come again
  };
  std::vector<Case> cases;
  std::string failure;
  for (const Loss loss : {Loss::kServerKilled, Loss::kNodeKilled, Loss::kNodeFrozen}) {
    const int doneBefore = load.tokensDone();
    const Node* ready = nullptr;
    if (!waitFor(
            [&] {
              ready = readyForLoss();
              return ready != nullptr && load.tokensDone() >= doneBefore + kDoneBefore;
            },
            60)) {
      failure = std::string("before ") + describe(loss) +
                ": no leader with a synchronous standby answering\n" + cluster.logs();
      break;
    }
    Node& leader = *std::find_if(cluster.nodes().begin(), cluster.nodes().end(),
                                 [&](const Node& node) { return node.name == ready->name; });
    cases.push_back({loss, leader.name, {}, ""});
    Clock::time_point* at = &cases.back().at;
    const bool done = loss == Loss::kServerKilled ? cluster.signalServer(leader, SIGKILL, at)
                      : loss == Loss::kNodeKilled ? cluster.signalNode(leader, SIGKILL, at)
                                                  : cluster.signalNode(leader, SIGSTOP, at);
    if (!done) {
      failure = std::string("could not bring about ") + describe(loss);
      break;
    }
    // The load goes on until it has been answered for a while again.
    const int doneAtLoss = load.tokensDone();
    if (!waitFor([&] { return load.tokensDone() >= doneAtLoss + kDoneBefore; }, 60)) {
      failure = std::string("no answers after ") + describe(loss) + "\n" + cluster.logs();
      break;
    }
    if (const Node* now = cluster.leader()) cases.back().next = now->name;
    // The frozen node is killed only now, still frozen: it never learns
    // that it lost its lock.
    if (loss == Loss::kNodeFrozen) cluster.signalNode(leader, SIGKILL);
  }
  // The last leader answers for a while before the clients stop.
  const int doneAtEnd = load.tokensDone();
  waitFor([&] { return load.tokensDone() >= doneAtEnd + kDoneBefore; }, 30);
  load.stop();
  ASSERT_TRUE(failure.empty()) << failure;
  ASSERT_LT(load.tokensDone(), kTokens) << "the load ran out of tokens before the last loss";

  const std::vector<Sent> sent = load.sent();
  const Tally counted = tally(sent, passcode);
  const std::map<std::string, int>& accepted = counted.accepted;
  const double longest = counted.longest;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Clock::time_point from = cases[i].at;
    const Clock::time_point to =
        i + 1 < cases.size() ? cases[i + 1].at : Clock::time_point::max();
    int unavailable = 0;
    auto firstAnswer = Clock::time_point::max();
    for (const Sent& one : sent) {
      if (one.sentAt < from || one.sentAt >= to) continue;
      unavailable += one.status == 503;
      // An acceptance is the answer that needs a leader: its commit waits
      // for the synchronous standby.
      if (one.result == "accepted") firstAnswer = std::min(firstAnswer, one.answeredAt);
    }
    ASSERT_NE(firstAnswer, Clock::time_point::max()) << describe(cases[i].loss);
    std::printf(
        "Patroni: %s (%s, then %s leads): first acceptance %.3f s after, %d answered 503 "
        "(unavailable)\n",
        describe(cases[i].loss), cases[i].leader.c_str(), cases[i].next.c_str(),
                std::chrono::duration<double>(firstAnswer - from).count(), unavailable);
  }
  std::printf("Patroni: %zu verifications sent, %zu tokens accepted, longest wait %.3f s\n",
              sent.size(), accepted.size(), longest);
  EXPECT_LT(longest, kAnswerWithinSeconds) << "a verification waited past the answer bound";
  EXPECT_GT(accepted.size(), 0u);

  // The last leader holds every acceptance answered, before, during and
  // after the losses: its event and a replay floor at or past the passcode.
  const Node* last = nullptr;
  ASSERT_TRUE(waitFor([&] { return (last = cluster.leader()) != nullptr; }, 30));
  const std::vector<std::string> leaderStore{"QUORVIN_STORE=" + PatroniCluster::conninfo(*last)};
  const auto stored = acceptedEvents(runWith(leaderStore, {"log", "--limit", "1000000"}));
  std::map<std::string, long long> floors;
  {
    std::istringstream rows(cluster.query(*last, "SELECT id, replay_floor FROM tokens"));
    for (std::string row; std::getline(rows, row);)
      floors[row.substr(0, row.find('|'))] = std::atoll(row.substr(row.find('|') + 1).c_str());
  }
  for (const auto& [token, count] : accepted) {
    EXPECT_EQ(count, 1) << token << " was accepted twice";
    EXPECT_EQ(stored.count(token), 1u) << token << " was answered accepted; the leader lost it";
    EXPECT_GE(floors[token], kNowStep) << token;
  }
  for (const auto& [token, count] : stored) EXPECT_EQ(count, 1) << token;
  // Replayed now, no accepted passcode passes again.
  for (const auto& [token, count] : accepted)
    EXPECT_EQ(resultOf(send(tcpTarget(service), verifyCall(token, passcode))), "rejected") << token;
  EXPECT_EQ(stopService(service, SIGTERM), 0);
}

}  // namespace
}  // namespace quorvin::test
