// Logins for users through the service: a user with two tokens logs in with
// either; one passcode sent at once naming the user and naming the token
// passes once; wrong passcodes throttle the user whichever token they name;
// backup codes log in once each, in any order, none readable in the store.
#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "service_fixture.h"

namespace quorvin::test {
namespace {

const std::string kSpareSeed(64, 'B');

HttpCall userCall(const std::string& user, const std::string& passcode,
                  const std::string& pin = "") {
  HttpCall call = verifyCall(user, passcode);
  nlohmann::json body{{"user", user}, {"passcode", passcode}};
  if (!pin.empty()) body["pin"] = pin;
  call.body = body.dump();
  return call;
}

class UsersThroughService : public ServiceTest {
 protected:
  // alice owns a phone and a spare.
  void aliceWithTwoTokens() {
    issue("alice-phone");
    issue("alice-spare", kSpareSeed);
    ASSERT_EQ(run({"assign", "alice-phone", "alice"}).status, 0);
    ASSERT_EQ(run({"assign", "alice-spare", "alice"}).status, 0);
  }
};
INSTANTIATE_TEST_SUITE_P(Stores, UsersThroughService, storeBackends(), backendName);

TEST_P(UsersThroughService, AUserWithTwoTokensLogsInWithEither) {
  aliceWithTwoTokens();
  issue("bob");  // a token of no user: its own user, as before
  ServiceProcess service = startService();
  const Target target = tcpTarget(service);
  HttpAnswer answer = send(target, userCall("alice", passcodeOf(kSeedHex, kNowStep)));
  EXPECT_EQ(nlohmann::json::parse(answer.body),
            (nlohmann::json{{"result", "accepted"}, {"token", "alice-phone"}}));
  answer = send(target, userCall("alice", passcodeOf(kSpareSeed, kNowStep)));
  EXPECT_EQ(nlohmann::json::parse(answer.body),
            (nlohmann::json{{"result", "accepted"}, {"token", "alice-spare"}}));
  // Spent on its token, whichever route it comes by.
  EXPECT_EQ(resultOf(send(target, verifyCall("alice-spare", passcodeOf(kSpareSeed, kNowStep)))),
            "rejected");
  EXPECT_EQ(resultOf(send(target, userCall("bob", passcodeOf(kSeedHex, kNowStep)))), "accepted");
  // A disabled token never blocks the other.
  ASSERT_EQ(run({"disable", "alice-phone"}).status, 0);
  EXPECT_EQ(resultOf(send(target, userCall("alice", passcodeOf(kSeedHex, kNowStep + 1)))),
            "rejected");
  EXPECT_EQ(resultOf(send(target, userCall("alice", passcodeOf(kSpareSeed, kNowStep + 1)))),
            "accepted");
  // Events name the user and the token.
  const std::vector<store::SqlRow> events =
      sql("SELECT token, user_name FROM events WHERE result = 'accepted' AND user_name = 'alice'"
          " ORDER BY id");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0][0].value_or(""), "alice-phone");
  EXPECT_EQ(events[1][0].value_or(""), "alice-spare");
  // The user's log holds its tokens' events, each naming both.
  const std::string log = run({"log", "alice"}).out;
  EXPECT_NE(log.find("  alice-phone(alice)  athn  accepted"), std::string::npos) << log;
  EXPECT_NE(log.find("  alice-spare(alice)  athn  accepted"), std::string::npos) << log;
  EXPECT_EQ(stopService(service, SIGTERM), 0);
}

TEST_P(UsersThroughService, OnePasscodeByUserAndByTokenAtOncePassesOnce) {
  aliceWithTwoTokens();
  // The two names reach one row: their batches queue on its lock in the
  // store (the service holds back only a name it is verifying already), so
  // on a loaded test machine the wait is given a generous bound.
  ServiceProcess service = startService({"--answer-within", "30"});
  const std::string passcode = passcodeOf(kSpareSeed, kNowStep);
  std::vector<HttpCall> calls;
  for (int i = 0; i < 24; ++i)
    calls.push_back(i % 2 == 0 ? userCall("alice", passcode) : verifyCall("alice-spare", passcode));
  const std::vector<HttpAnswer> answers = sendTogether(tcpTarget(service), calls);
  int accepted = 0;
  for (const HttpAnswer& answer : answers) {
    EXPECT_EQ(answer.status, 200) << answer.body;
    accepted += resultOf(answer) == "accepted";
  }
  EXPECT_EQ(accepted, 1);
  EXPECT_EQ(stopService(service, SIGTERM), 0);
}

TEST_P(UsersThroughService, WrongPasscodesThrottleTheUserWhicheverToken) {
  aliceWithTwoTokens();
  ServiceProcess service = startService({}, {"QUORVIN_THROTTLE_FAILURES=5"});
  const Target target = tcpTarget(service);
  // Five wrong passcodes, each counted once, by the user and by each token.
  const std::vector<HttpCall> wrong{
      userCall("alice", "11111111"), verifyCall("alice-phone", "22222222"),
      verifyCall("alice-spare", "33333333"), userCall("alice", "44444444"),
      verifyCall("alice-phone", "55555555")};
  for (const HttpCall& call : wrong) EXPECT_EQ(resultOf(send(target, call)), "rejected");
  // Now the user is refused, whichever route and token, right passcode or not.
  EXPECT_EQ(resultOf(send(target, userCall("alice", passcodeOf(kSeedHex, kNowStep)))), "refused");
  EXPECT_EQ(resultOf(send(target, verifyCall("alice-spare", passcodeOf(kSpareSeed, kNowStep)))),
            "refused");
  const auto user = nlohmann::json::parse(run({"user", "alice", "--json"}).out);
  EXPECT_EQ(user["failures"], 5);
  EXPECT_EQ(run({"unlock", "alice"}).out, "unlocked user alice: 5 failures cleared\n");
  EXPECT_EQ(resultOf(send(target, userCall("alice", passcodeOf(kSeedHex, kNowStep)))), "accepted");
  // One PIN for the user, whichever route: the token's own has none.
  ASSERT_EQ(run({"pin", "set", "alice"}, "2468\n").status, 0);
  EXPECT_EQ(resultOf(send(target, userCall("alice", passcodeOf(kSpareSeed, kNowStep + 1)))),
            "rejected");
  HttpCall byToken = verifyCall("alice-spare", passcodeOf(kSpareSeed, kNowStep + 2));
  byToken.body = nlohmann::json{{"token", "alice-spare"},
                                {"passcode", passcodeOf(kSpareSeed, kNowStep + 2)},
                                {"pin", "2468"}}
                     .dump();
  EXPECT_EQ(resultOf(send(target, byToken)), "accepted");
  EXPECT_EQ(resultOf(send(target, userCall("alice", passcodeOf(kSeedHex, kNowStep + 3), "2468"))),
            "accepted");
  EXPECT_EQ(stopService(service, SIGTERM), 0);
}

TEST_P(UsersThroughService, BackupCodesLogInOnceEachInAnyOrder) {
  aliceWithTwoTokens();
  const ToolRun made = run({"backup-codes", "alice", "--count", "4"});
  ASSERT_EQ(made.status, 0) << made.err;
  std::vector<std::string> codes;
  std::istringstream lines(made.out);
  for (std::string line; std::getline(lines, line);) codes.push_back(line);
  ASSERT_EQ(codes.size(), 4u);
  for (const std::string& code : codes) {
    EXPECT_EQ(code.size(), 14u) << code;
    EXPECT_EQ(code.find_first_of("01ILO"), std::string::npos) << code;
  }
  EXPECT_EQ(std::set<std::string>(codes.begin(), codes.end()).size(), 4u);
  // No code, in any form, is in the store: not in its file, not in a table.
  std::string file;
  if (GetParam() == std::string("sqlite")) {
    std::ifstream in(store_, std::ios::binary);
    file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  for (const char* table : {"users", "tokens", "events"})
    for (const store::SqlRow& row : sql(std::string("SELECT * FROM ") + table))
      for (const auto& field : row) file += field.value_or("") + "\n";
  for (const std::string& code : codes) {
    std::string bare = code;
    std::erase(bare, '-');
    EXPECT_EQ(file.find(bare), std::string::npos);
    EXPECT_EQ(file.find(code), std::string::npos);
  }
  ServiceProcess service = startService();
  const Target target = tcpTarget(service);
  // Out of order, typed without hyphens and in lower case.
  std::string typed = codes[2];
  std::erase(typed, '-');
  for (char& c : typed) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(resultOf(send(target, userCall("alice", typed))), "accepted");
  EXPECT_EQ(resultOf(send(target, userCall("alice", codes[2]))), "rejected") << "spent";
  // At once, one code from many front ends: once.
  const std::vector<HttpAnswer> answers =
      sendTogether(target, std::vector<HttpCall>(16, userCall("alice", codes[0])));
  int accepted = 0;
  for (const HttpAnswer& answer : answers) accepted += resultOf(answer) == "accepted";
  EXPECT_EQ(accepted, 1);
  // With a PIN set, a code needs it; a code with a wrong PIN is spent.
  ASSERT_EQ(run({"pin", "set", "alice"}, "2468\n").status, 0);
  EXPECT_EQ(resultOf(send(target, userCall("alice", codes[1]))), "rejected");
  EXPECT_EQ(resultOf(send(target, userCall("alice", codes[3], "2468"))), "accepted");
  EXPECT_EQ(resultOf(send(target, userCall("alice", codes[1], "2468"))), "rejected");
  const auto user = nlohmann::json::parse(run({"user", "alice", "--json"}).out);
  EXPECT_EQ(user["backup_codes_left"], 0);
  EXPECT_EQ(user["pin"], true);
  EXPECT_EQ(sql("SELECT COUNT(*) FROM events WHERE reason = 'backup code'")[0][0].value_or(""),
            "3");
  // Each use is counted for the alert that tells the operator.
  const std::string metrics = send(target, HttpCall{"GET", "/metrics", "", {}}).body;
  EXPECT_NE(metrics.find("\nquorvin_backup_codes_used_total 3\n"), std::string::npos) << metrics;
  // A new set replaces the old at once.
  ASSERT_EQ(run({"backup-codes", "alice", "--count", "2"}).status, 0);
  EXPECT_EQ(nlohmann::json::parse(run({"user", "alice", "--json"}).out)["backup_codes_left"], 2);
  expectError(run({"backup-codes", "alice", "--count", "21"}), "--count wants a number from 1 to 20");
  EXPECT_EQ(stopService(service, SIGTERM), 0);
}

// A token's row written back from an older copy is refused on the user's
// route as on the token's: the service remembers each token the user's
// logins read, and never tries a row older than that.
TEST_P(UsersThroughService, AnOlderCopyOfAUsersTokenIsNeverTried) {
  aliceWithTwoTokens();
  ServiceProcess service = startService();
  const Target target = tcpTarget(service);
  const std::string passcode = passcodeOf(kSeedHex, kNowStep);
  const std::vector<store::SqlRow> before =
      sql("SELECT record_text, replay_floor, binding FROM tokens WHERE id = 'alice-phone'");
  ASSERT_EQ(resultOf(send(target, userCall("alice", passcode))), "accepted");
  sql("UPDATE tokens SET record_text = $1, replay_floor = $2, binding = $3 WHERE id = 'alice-phone'",
      {store::sqlText(*before[0][0]), store::sqlInteger(std::stoll(*before[0][1])),
       store::sqlText(*before[0][2])});
  EXPECT_EQ(resultOf(send(target, userCall("alice", passcode))), "rejected");
  EXPECT_EQ(resultOf(send(target, verifyCall("alice-phone", passcode))), "rejected");
  // The other token goes on working.
  EXPECT_EQ(resultOf(send(target, userCall("alice", passcodeOf(kSpareSeed, kNowStep)))),
            "accepted");
  EXPECT_EQ(stopService(service, SIGTERM), 0);
}

// A user's row written back from an older copy is refused: the service
// remembers the generation of each user's row it stored, and the copy,
// bound as it is, would give back a spent backup code and undo a failure.
TEST_P(UsersThroughService, AnOlderCopyOfAUsersRowIsRefused) {
  aliceWithTwoTokens();
  const ToolRun made = run({"backup-codes", "alice", "--count", "2"});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string code = made.out.substr(0, made.out.find('\n'));
  ServiceProcess service = startService();
  const Target target = tcpTarget(service);
  EXPECT_EQ(resultOf(send(target, userCall("alice", "11111111"))), "rejected");
  sql("CREATE TABLE users_copy AS SELECT * FROM users");
  EXPECT_EQ(resultOf(send(target, userCall("alice", code))), "accepted");
  EXPECT_EQ(nlohmann::json::parse(run({"user", "alice", "--json"}).out)["failures"], 0);
  sql("DELETE FROM users");
  sql("INSERT INTO users SELECT * FROM users_copy");
  // The copy is bound: only its age gives it away.
  EXPECT_EQ(nlohmann::json::parse(run({"user", "alice", "--json"}).out)["failures"], 1);
  EXPECT_EQ(resultOf(send(target, userCall("alice", code))), "damaged") << "the spent code";
  EXPECT_EQ(resultOf(send(target, userCall("alice", passcodeOf(kSeedHex, kNowStep)))), "damaged");
  EXPECT_EQ(resultOf(send(target, verifyCall("alice-spare", passcodeOf(kSpareSeed, kNowStep)))),
            "damaged");
  // So is a row taken away where one was stored.
  sql("DELETE FROM users");
  EXPECT_EQ(resultOf(send(target, userCall("alice", passcodeOf(kSeedHex, kNowStep)))), "damaged");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM events WHERE reason = 'rolled back' AND user_name = 'alice'")
                [0][0].value_or(""),
            "4");
  EXPECT_EQ(stopService(service, SIGTERM), 0);
  const std::string log = readFile(service.logPath);
  EXPECT_NE(log.find("user alice: its row holds generation "), std::string::npos) << log;
  sql("DROP TABLE users_copy");
}

}  // namespace
}  // namespace quorvin::test
