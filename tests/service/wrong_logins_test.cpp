// What wrong logins cost the service: a flood of them must not keep anyone
// else's login from its answer.
#include <nlohmann/json.hpp>

#include <atomic>
#include <regex>
#include <thread>

#include "service_fixture.h"

namespace quorvin::test {
namespace {

HttpCall pinCall(const std::string& token, const std::string& passcode, const std::string& pin) {
  return verifyCallWith(token, passcode, "pin", pin);
}

// Requests with a PIN for ids that no token has, from many clients at once:
// on the one store worker of a SQLite service, a PIN hash for each would
// queue far more than the answer bound's worth of hashing ahead of a holder's
// login. Refused before any work, they leave the holder's logins, with and
// without a PIN, answered within the bound.
TEST_F(SqliteServiceTest, PinFloodForUnknownIdsLeavesOtherLoginsAnswered) {
  issue("alice");
  issue("bob");
  ASSERT_EQ(run({"pin", "set", "bob"}, "2468\n").status, 0);
  constexpr long kBound = 5;
  ServiceProcess service =
      startService({"--answer-within", std::to_string(kBound), "--max-connections", "1024"});
  const Target target = unixTarget(service);
  std::atomic<bool> stop{false};
  std::atomic<int> floodAnswers{0};
  std::vector<std::thread> flood;
  for (int client = 0; client < 512; ++client) {
    flood.emplace_back([&, client] {
      for (int n = 0; !stop; ++n) {
        const std::string id = "nobody-" + std::to_string(client) + "-" + std::to_string(n);
        if (send(target, pinCall(id, "11111111", "1234"), kBound + 5).status != 0) ++floodAnswers;
      }
    });
  }
  // Long enough for the flood to fill whatever queue it fills.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const HttpAnswer plain =
      send(target, verifyCall("alice", passcodeOf(kSeedHex, kNowStep)), kBound);
  const HttpAnswer withPin =
      send(target, pinCall("bob", passcodeOf(kSeedHex, kNowStep), "2468"), kBound);
  stop = true;
  for (std::thread& thread : flood) thread.join();
  EXPECT_GT(floodAnswers.load(), 0);
  EXPECT_EQ(plain.status, 200) << plain.body;
  EXPECT_EQ(resultOf(plain), "accepted");
  EXPECT_EQ(withPin.status, 200) << withPin.body;
  EXPECT_EQ(resultOf(withPin), "accepted");
}

long metricValue(const std::string& metrics, const std::string& name) {
  std::smatch match;
  if (!std::regex_search(metrics, match, std::regex("\n" + name + " ([0-9]+)"))) return -1;
  return std::stol(match[1]);
}

// The budget of day searches: within it a drifted token's first login gets
// the dialogue, and its second wrong login is not searched; with none left
// the first is a plain rejection, the metric says the budget bit, and the
// search stays owed to the token's next wrong login, which the budget
// refuses again.
TEST_F(SqliteServiceTest, DaySearchesStayWithinTheirBudgetAndSaySoWhenItBites) {
  const std::string drifted = passcodeOf(kSeedHex, kNowStep + 120);
  const struct {
    const char* name;
    const char* budget;
    const char* result;
    long searched, overBudget;
  } rows[] = {
      {"within the budget", "500", "next_passcode", 1, 0},
      {"no budget", "0", "rejected", 0, 2},
  };
  int number = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string token = "drifted" + std::to_string(number++);
    issue(token);
    ServiceProcess service = startService({"--day-searches", row.budget});
    const Target target = unixTarget(service);
    EXPECT_EQ(resultOf(send(target, verifyCall(token, drifted))), row.result);
    EXPECT_EQ(resultOf(send(target, verifyCall(token, passcodeOf(kSeedHex, kNowStep + 121)))),
              "rejected");
    const std::string metrics = send(target, HttpCall{"GET", "/metrics", "", {}}).body;
    EXPECT_EQ(metricValue(metrics, "quorvin_day_searches_total"), row.searched);
    EXPECT_EQ(metricValue(metrics, "quorvin_day_searches_over_budget_total"), row.overBudget);
    EXPECT_EQ(stopService(service, SIGTERM), 0);
  }
}

// Through the service, PIN hashes on threads of their own: a drifted
// token's first login is answered alike, with a state of the same form,
// whether its PIN was right, wrong or missing; only the right PIN's second
// half logs in.
TEST_F(SqliteServiceTest, TheDialogueIsOfferedAlikeForARightAndAWrongPin) {
  const struct {
    const char* token;
    const char* pin;
    const char* second;
  } rows[] = {
      {"right", "2468", "accepted"}, {"wrong", "1357", "rejected"}, {"none", "", "rejected"}};
  for (const auto& row : rows) {
    issue(row.token);
    ASSERT_EQ(run({"pin", "set", row.token}, "2468\n").status, 0);
  }
  ServiceProcess service = startService();
  const Target target = unixTarget(service);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.token);
    const HttpAnswer first =
        send(target, pinCall(row.token, passcodeOf(kSeedHex, kNowStep + 120), row.pin));
    ASSERT_EQ(first.status, 200);
    const nlohmann::json body = nlohmann::json::parse(first.body);
    EXPECT_EQ(body.size(), 2u) << first.body;
    EXPECT_EQ(body.value("result", ""), "next_passcode");
    const std::string state = body.value("state", "");
    EXPECT_EQ(state.size(), 96u);
    EXPECT_EQ(resultOf(send(target, verifyCallWith(row.token, passcodeOf(kSeedHex, kNowStep + 121),
                                                   "state", state))),
              row.second);
  }
  EXPECT_EQ(stopService(service, SIGTERM), 0);
}

}  // namespace
}  // namespace quorvin::test
