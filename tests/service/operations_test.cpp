// The service under the operator's hands and under faults: SIGTERM and
// SIGKILL in the middle of a load, SIGHUP reloading the client secret, and a
// PostgreSQL server that goes away and comes back. Throughout, an answer of
// "accepted" means a committed acceptance, and no passcode passes twice.
#include <signal.h>
#include <sys/stat.h>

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

// acceptedEvents counts, per token, the acceptances that `quorvin log` shows.
std::map<std::string, int> acceptedEvents(const ToolRun& log) {
  std::map<std::string, int> counts;
  std::istringstream lines(log.out);
  const std::regex accepted("^\\S+\\s+(\\S+)\\s+athn\\s+accepted\\b");
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (std::regex_search(line, match, accepted)) ++counts[match[1]];
  }
  return counts;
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

TEST_P(ServiceOperations, SigtermUnderLoadAnswersEveryVerificationItTook) {
  issueAll();
  ServiceProcess service = startService();
  Load load(tcpTarget(service), tokenNames(), passcodeOf(kSeedHex, kNowStep), kClients);
  ASSERT_TRUE(waitFor([&] { return load.answered() >= kTokens / 2; }, 10));
  EXPECT_EQ(stopService(service, SIGTERM), 0);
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
