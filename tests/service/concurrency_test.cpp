// Exactly once through the service: many front ends submit one valid passcode
// at the same moment, through one service or two sharing a PostgreSQL store.
#include "service_fixture.h"

namespace quorvin::test {
namespace {

constexpr int kRequests = 64;

class ServiceConcurrency : public ServiceTest {};
INSTANTIATE_TEST_SUITE_P(Stores, ServiceConcurrency, storeBackends(), backendName);

// metricValue reads the counter |name| from a scrape; -1 when it is not there.
long long metricValue(const std::string& scrape, const std::string& name) {
  const auto at = scrape.find("\n" + name + " ");
  if (at == std::string::npos) return -1;
  return std::stoll(scrape.substr(at + name.size() + 2));
}

void expectExactlyOnce(const std::vector<HttpAnswer>& answers) {
  int accepted = 0, rejected = 0;
  for (const HttpAnswer& answer : answers) {
    EXPECT_EQ(answer.status, 200) << answer.body;
    accepted += resultOf(answer) == "accepted";
    rejected += resultOf(answer) == "rejected";
  }
  EXPECT_EQ(accepted, 1);
  EXPECT_EQ(rejected, static_cast<int>(answers.size()) - 1);
}

TEST_P(ServiceConcurrency, OnePasscodeFromManyClientsPassesOnce) {
  issue("shared");
  ServiceProcess service = startService();
  const auto answers = sendTogether(
      tcpTarget(service),
      std::vector<HttpCall>(kRequests, verifyCall("shared", passcodeOf(kSeedHex, kNowStep))));
  expectExactlyOnce(answers);
  // Every one of them is an event in the store, or folded into one: the
  // replays after the first counted one are its exact repeats, from the same
  // client address, which the service writes once and counts.
  const long long folded = metricValue(send(tcpTarget(service), {"GET", "/metrics", "", {}}).body,
                                       "quorvin_events_folded_total");
  EXPECT_EQ(stopService(service, SIGTERM), 0);
  const ToolRun log = run({"log", "shared"});
  EXPECT_EQ(countLines(log.out) + folded, kRequests) << log.out;
  EXPECT_GT(folded, 0) << log.out;
  // What was folded is rejections only: the one acceptance is written.
  EXPECT_EQ(countLines(run({"log", "shared", "--failed"}).out) + folded, kRequests - 1) << log.out;
}

// occurrences counts |part| in |text|.
int occurrences(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
    ++n;
  return n;
}

// The request log's lines of a batch are written together: each client,
// once it has its answer, finds the line of every request it has made in the
// log, the last with the status it was given, and none twice.
TEST_P(ServiceConcurrency, EveryAnswerFindsItsRequestsLineAlreadyLogged) {
  constexpr std::size_t kClients = 8;
  constexpr int kEach = 12;
  for (std::size_t c = 0; c < kClients; ++c) issue("client" + std::to_string(c));
  ServiceProcess service = startService();
  std::vector<std::vector<std::string>> faults(kClients);
  std::vector<std::thread> clients;
  for (std::size_t c = 0; c < kClients; ++c)
    clients.emplace_back([&, c] {
      const std::string token = "client" + std::to_string(c);
      const std::string line = " token=" + token + " status=";
      for (int i = 1; i <= kEach; ++i) {
        const HttpAnswer answer =
            send(tcpTarget(service), verifyCall(token, std::to_string(10000000 + i)));
        const std::string log = readFile(service.logPath);
        const int logged = occurrences(log, line);
        const auto last = log.rfind(line);
        if (answer.status != 200 && answer.status != 403)
          faults[c].push_back("answer " + std::to_string(answer.status) + " " + answer.body);
        else if (last == std::string::npos ||
                 log.compare(last + line.size(), 3, std::to_string(answer.status)) != 0)
          faults[c].push_back(token + ": the last line is not answer " + std::to_string(i) + "'s");
        if (logged != i)
          faults[c].push_back(token + ": " + std::to_string(logged) + " lines after answer " +
                              std::to_string(i));
      }
    });
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(stopService(service, SIGTERM), 0);
  for (const auto& fault : faults) EXPECT_TRUE(fault.empty()) << fault.front();
}

// Two services share a store only on PostgreSQL.
class SharedStoreConcurrency : public ServiceTest {};
INSTANTIATE_TEST_SUITE_P(Stores, SharedStoreConcurrency, ::testing::Values("postgresql"),
                         backendName);

TEST_P(SharedStoreConcurrency, TwoServicesOnOneStorePassOnce) {
  issue("shared");
  ServiceProcess first = startService();
  ServiceProcess second = startService();
  const HttpCall call = verifyCall("shared", passcodeOf(kSeedHex, kNowStep));
  std::vector<HttpAnswer> answers(kRequests);
  std::thread other([&] {
    const auto half = sendTogether(tcpTarget(second), std::vector<HttpCall>(kRequests / 2, call));
    std::copy(half.begin(), half.end(), answers.begin() + kRequests / 2);
  });
  const auto half = sendTogether(tcpTarget(first), std::vector<HttpCall>(kRequests / 2, call));
  std::copy(half.begin(), half.end(), answers.begin());
  other.join();
  expectExactlyOnce(answers);
  EXPECT_EQ(stopService(first, SIGTERM), 0);
  EXPECT_EQ(stopService(second, SIGTERM), 0);
}

}  // namespace
}  // namespace quorvin::test
