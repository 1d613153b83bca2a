// The next-passcode dialogue for a login naming a user: a user whose second
// token runs two hours ahead logs in with that token's next passcode, the
// state naming the token the first half found; the offer and its state look
// the same whatever the PIN was, the PIN judged with the second half; one
// failure count for the user; a state is good once, for its user only.
#include <nlohmann/json.hpp>

#include <cstdio>

#include "service_fixture.h"

namespace quorvin::test {
namespace {

using Json = nlohmann::json;

const std::string kSpareSeed(64, 'B');
// The spare's clock runs two hours ahead of the services'.
constexpr int32_t kAhead = kNowStep + 120;

HttpCall call(const char* field, const std::string& name, const std::string& passcode,
              const std::string& state = "", const std::string& pin = "") {
  HttpCall made = verifyCall(name, passcode);
  Json body{{field, name}, {"passcode", passcode}};
  if (!state.empty()) body["state"] = state;
  if (!pin.empty()) body["pin"] = pin;
  made.body = body.dump();
  return made;
}

class UserDialogue : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    if (IsSkipped()) return;
    issue("alice-phone");
    issue("alice-spare", kSpareSeed);
    ASSERT_EQ(run({"assign", "alice-phone", "alice"}).status, 0);
    ASSERT_EQ(run({"assign", "alice-spare", "alice"}).status, 0);
  }

  // firstHalf sends the spare's passcode and returns the state of the
  // answer, which must be exactly {"result": "next_passcode", "state": S}.
  static std::string firstHalf(const Target& target, const char* field, const std::string& name,
                               const std::string& pin = "") {
    const HttpAnswer answer = send(target, call(field, name, passcodeOf(kSpareSeed, kAhead), "", pin));
    EXPECT_EQ(answer.status, 200);
    const Json body = Json::parse(answer.body, nullptr, false);
    EXPECT_EQ(body.size(), 2u) << answer.body;
    EXPECT_EQ(body.value("result", ""), "next_passcode") << answer.body;
    const std::string state = body.value("state", "");
    EXPECT_EQ(state.size(), 112u) << state;
    EXPECT_EQ(state.find_first_not_of("0123456789abcdef"), std::string::npos) << state;
    return state;
  }
  static std::string next() { return passcodeOf(kSpareSeed, kAhead + 1); }

  std::string lastReason() {
    const auto rows = sql("SELECT token, reason FROM events WHERE user_name = 'alice'"
                          " ORDER BY id DESC LIMIT 1");
    return rows.empty() ? std::string("(no event)")
                        : rows[0][0].value_or("-") + ": " + rows[0][1].value_or("-");
  }
  Json user() { return Json::parse(run({"user", "alice", "--json"}).out); }
};
INSTANTIATE_TEST_SUITE_P(Stores, UserDialogue, storeBackends(), backendName);

TEST_P(UserDialogue, AUsersDriftedTokenLogsInWithItsNextPasscodeOnce) {
  ServiceProcess first = startService();
  ServiceProcess second = startService();
  const std::string state = firstHalf(tcpTarget(first), "user", "alice");
  EXPECT_EQ(lastReason(), "alice-spare: beyond the login window");
  EXPECT_EQ(user()["failures"], 1);
  EXPECT_EQ(readFile(first.logPath).find(state), std::string::npos) << "a state in the log";
  // The second half on the other service names the token the state found.
  const HttpAnswer accepted = send(tcpTarget(second), call("user", "alice", next(), state));
  EXPECT_EQ(Json::parse(accepted.body), (Json{{"result", "accepted"}, {"token", "alice-spare"}}));
  EXPECT_EQ(user()["failures"], 0);
  EXPECT_EQ(resultOf(send(tcpTarget(first), call("user", "alice", next(), state))), "rejected");
  EXPECT_EQ(lastReason(), "alice-spare: next passcode state not valid");
  EXPECT_EQ(user()["failures"], 1);
  // The spare is back in the login window, and its spent steps stay spent.
  EXPECT_EQ(Json::parse(send(tcpTarget(first), call("user", "alice",
                                                     passcodeOf(kSpareSeed, kAhead + 2))).body),
            (Json{{"result", "accepted"}, {"token", "alice-spare"}}));
  EXPECT_EQ(resultOf(send(tcpTarget(second), call("token", "alice-spare", next()))), "rejected");
  // The phone was not moved.
  EXPECT_EQ(resultOf(send(tcpTarget(second), call("user", "alice", passcodeOf(kSeedHex, kNowStep)))),
            "accepted");
  EXPECT_EQ(stopService(first, SIGTERM), 0);
  EXPECT_EQ(stopService(second, SIGTERM), 0);
}

TEST_P(UserDialogue, NamingTheTokenGoesTheSameWay) {
  ServiceProcess service = startService();
  const Target target = unixTarget(service);
  const std::string state = firstHalf(target, "token", "alice-spare");
  // The state is the user's: a token's own route cannot take it, nor another
  // user, and the wrong try spends it.
  EXPECT_EQ(resultOf(send(target, call("user", "alice", passcodeOf(kSeedHex, kNowStep + 1), state))),
            "rejected");
  EXPECT_EQ(lastReason(), "alice-spare: not the next passcode");
  EXPECT_EQ(resultOf(send(target, call("token", "alice-spare", next(), state))), "rejected");
  EXPECT_EQ(lastReason(), "alice-spare: next passcode state not valid");
  ASSERT_EQ(run({"unlock", "alice"}).status, 0);
  const std::string again = firstHalf(target, "token", "alice-spare");
  issue("bob-phone", kSpareSeed);
  ASSERT_EQ(run({"assign", "bob-phone", "bob"}).status, 0);
  EXPECT_EQ(resultOf(send(target, call("user", "bob", next(), again))), "rejected");
  EXPECT_EQ(Json::parse(send(target, call("token", "alice-spare", next(), again)).body),
            (Json{{"result", "accepted"}, {"token", "alice-spare"}}));
  EXPECT_EQ(stopService(service, SIGTERM), 0);
}

// The offer, its state's form and the failure counted are the same whatever
// the PIN was; only the second half, once the token's next passcode is
// shown, tells: a state earned with a wrong PIN never logs in.
TEST_P(UserDialogue, TheOfferDoesNotTellThePin) {
  ASSERT_EQ(run({"pin", "set", "alice"}, "2468\n").status, 0);
  ServiceProcess service = startService();
  const Target target = unixTarget(service);
  const std::string wrongPin = firstHalf(target, "user", "alice", "1357");
  EXPECT_EQ(lastReason(), "alice-spare: beyond the login window, PIN not right");
  EXPECT_EQ(user()["failures"], 1);
  EXPECT_EQ(resultOf(send(target, call("user", "alice", next(), wrongPin))), "rejected");
  EXPECT_EQ(lastReason(), "alice-spare: wrong PIN");
  EXPECT_EQ(user()["failures"], 2);
  ASSERT_EQ(run({"unlock", "alice"}).status, 0);
  const std::string noPin = firstHalf(target, "user", "alice");
  EXPECT_EQ(resultOf(send(target, call("user", "alice", next(), noPin))), "rejected");
  EXPECT_EQ(lastReason(), "alice-spare: wrong PIN");
  ASSERT_EQ(run({"unlock", "alice"}).status, 0);
  const std::string rightPin = firstHalf(target, "user", "alice", "2468");
  EXPECT_EQ(lastReason(), "alice-spare: beyond the login window");
  EXPECT_EQ(Json::parse(send(target, call("user", "alice", next(), rightPin)).body),
            (Json{{"result", "accepted"}, {"token", "alice-spare"}}));
  EXPECT_EQ(stopService(service, SIGTERM), 0);
}

// One failure count, so one dialogue: a second wrong login is a plain
// rejection, whichever token or route, until an acceptance or an unlock.
TEST_P(UserDialogue, OneDialogueForTheUsersFirstWrongLogin) {
  ServiceProcess service = startService();
  const Target target = unixTarget(service);
  EXPECT_EQ(resultOf(send(target, call("token", "alice-phone", "11111111"))), "rejected");
  EXPECT_EQ(resultOf(send(target, call("user", "alice", passcodeOf(kSpareSeed, kAhead)))),
            "rejected");
  EXPECT_EQ(user()["failures"], 2);
  ASSERT_EQ(run({"unlock", "alice"}).status, 0);
  firstHalf(target, "user", "alice");
  EXPECT_EQ(stopService(service, SIGTERM), 0);
}

// One state sent at once by many clients, naming the user and naming the
// token, logs in once.
TEST_P(UserDialogue, OneStateSentAtOnceLogsInOnce) {
  ServiceProcess service = startService({"--answer-within", "30"});
  const Target target = tcpTarget(service);
  const std::string state = firstHalf(target, "user", "alice");
  std::vector<HttpCall> calls;
  for (int i = 0; i < 16; ++i)
    calls.push_back(i % 2 == 0 ? call("user", "alice", next(), state)
                               : call("token", "alice-spare", next(), state));
  int accepted = 0;
  for (const HttpAnswer& answer : sendTogether(target, calls)) {
    EXPECT_EQ(answer.status, 200) << answer.body;
    accepted += resultOf(answer) == "accepted";
  }
  EXPECT_EQ(accepted, 1);
  EXPECT_EQ(stopService(service, SIGTERM), 0);
}

// During a key rotation: the user's tokens still under the previous key are
// taken over by the first half, stored under the current one, and the state
// holds for the row as stored.
TEST_P(UserDialogue, AStateHoldsForATokenTakenOverFromThePreviousKey) {
  const std::string previous = scratch_.file("record.key.previous");
  const std::string fresh = scratch_.file("record.key.new");
  ASSERT_EQ(run({"keygen", "--out", fresh}).status, 0);
  ASSERT_EQ(rename(keyFile_.c_str(), previous.c_str()), 0);
  ASSERT_EQ(rename(fresh.c_str(), keyFile_.c_str()), 0);
  const std::vector<std::string> ring{"QUORVIN_PREVIOUS_RECORD_KEY_FILE=" + previous};
  // A token under the current key, which proves it.
  const ToolRun carol = runWith(ring, {"issue", "carol", "--seed", "-"}, std::string(kSeedHex) + "\n");
  ASSERT_EQ(carol.status, 0) << carol.err;
  ServiceProcess service = startService({}, ring);
  const Target target = unixTarget(service);
  // A login naming carol proves the current key to the service.
  EXPECT_EQ(resultOf(send(target, call("token", "carol", passcodeOf(kSeedHex, kNowStep)))),
            "accepted");
  const std::string state = firstHalf(target, "user", "alice");
  // Both tokens were searched, and so taken over.
  EXPECT_NE(runWith(ring, {"key", "status"}).out.find("previous key  0 records\n"),
            std::string::npos);
  EXPECT_EQ(Json::parse(send(target, call("user", "alice", next(), state)).body),
            (Json{{"result", "accepted"}, {"token", "alice-spare"}}));
  EXPECT_EQ(stopService(service, SIGTERM), 0);
}

}  // namespace
}  // namespace quorvin::test
