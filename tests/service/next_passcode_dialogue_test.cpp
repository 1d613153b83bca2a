// The next-passcode dialogue over HTTP, through POST /v1/verify and the
// RADIUS endpoint: a token two hours ahead is answered "next_passcode" with a
// state, and its next passcode with that state logs in once, whichever of two
// services on one store takes each half; a state sent too late, or again,
// fails and counts.
#include <nlohmann/json.hpp>

#include "service_fixture.h"

namespace quorvin::test {
namespace {

using Json = nlohmann::json;

// The token's clock runs two hours ahead of the services'.
constexpr int32_t kTokenStep = kNowStep + 120;

class NextPasscodeDialogue : public ServiceTest {
 protected:
  ServiceProcess startAt(int64_t time) {
    return startService({}, {"QUORVIN_TESTING_CLOCK=" + std::to_string(time)});
  }

  static HttpCall withState(const std::string& token, const std::string& passcode,
                            const std::string& state) {
    return verifyCallWith(token, passcode, "state", state);
  }

  // firstHalf sends the passcode the token shows and returns the state of
  // the answer, which must be exactly {"result": "next_passcode", "state": S}.
  static std::string firstHalf(const Target& target, const std::string& token) {
    const HttpAnswer answer = send(target, verifyCall(token, passcodeOf(kSeedHex, kTokenStep)));
    EXPECT_EQ(answer.status, 200);
    const Json body = Json::parse(answer.body, nullptr, false);
    EXPECT_EQ(body.size(), 2u) << answer.body;
    EXPECT_EQ(body.value("result", ""), "next_passcode") << answer.body;
    return body.value("state", "");
  }

  std::string lastReason(const std::string& token) {
    const auto rows = sql("SELECT reason FROM events WHERE token = $1 ORDER BY id DESC LIMIT 1",
                          {store::sqlText(token)});
    return rows.empty() ? std::string("(no event)") : rows[0][0].value_or("-");
  }
  std::string failures(const std::string& token) {
    return sql("SELECT failures FROM tokens WHERE id = $1", {store::sqlText(token)})[0][0]
        .value_or("");
  }
};
INSTANTIATE_TEST_SUITE_P(Stores, NextPasscodeDialogue, storeBackends(), backendName);

TEST_P(NextPasscodeDialogue, TwoServicesOneStoreEachStateLogsInOnce) {
  issue("alice");
  issue("bob");
  ServiceProcess first = startAt(kNow);
  ServiceProcess second = startAt(kNow + 50);
  const std::string next = passcodeOf(kSeedHex, kTokenStep + 1);

  const std::string state = firstHalf(tcpTarget(first), "alice");
  ASSERT_FALSE(state.empty());
  // The state is the service's word, not a secret it logs.
  EXPECT_EQ(readFile(first.logPath).find(state), std::string::npos);

  // The second half on the other service: accepted, and the token is back
  // in the login window there.
  const HttpAnswer accepted = send(unixTarget(second), withState("alice", next, state));
  EXPECT_EQ(accepted.body, R"({"result":"accepted"})");
  EXPECT_EQ(resultOf(send(unixTarget(first), withState("alice", next, state))), "rejected");
  EXPECT_EQ(lastReason("alice"), "next passcode state not valid");
  EXPECT_EQ(failures("alice"), "1");

  // A wrong next passcode ends bob's dialogue: the right one after it fails.
  const std::string bobState = firstHalf(unixTarget(first), "bob");
  EXPECT_EQ(resultOf(send(unixTarget(second),
                          withState("bob", passcodeOf(kSeedHex, kTokenStep + 5), bobState))),
            "rejected");
  EXPECT_EQ(lastReason("bob"), "not the next passcode");
  EXPECT_EQ(resultOf(send(unixTarget(first), withState("bob", next, bobState))), "rejected");
  EXPECT_EQ(lastReason("bob"), "next passcode state not valid");
  EXPECT_EQ(failures("bob"), "3");

  const std::string metrics = send(unixTarget(first), HttpCall{"GET", "/metrics", "", {}}).body;
  EXPECT_NE(metrics.find("export=\"athn\",result=\"next_passcode\"} 2"), std::string::npos)
      << metrics;
}

TEST_P(NextPasscodeDialogue, AStateTooLateOrMalformedFails) {
  issue("carol");
  ServiceProcess now = startAt(kNow);
  ServiceProcess later = startAt(kNow + 120);
  const std::string state = firstHalf(unixTarget(now), "carol");
  const std::string next = passcodeOf(kSeedHex, kTokenStep + 1);
  EXPECT_EQ(resultOf(send(unixTarget(later), withState("carol", next, state))), "rejected");
  EXPECT_EQ(lastReason("carol"), "next passcode state expired");

  // The state's field is text, present or absent; the resynchronisation
  // route takes none, and the confirmation's takes a pending token's only.
  for (const Json& bad : {Json{{"token", "carol"}, {"passcode", next}, {"state", 5}},
                          Json{{"token", "carol"}, {"passcode", next}, {"state", ""}}}) {
    HttpCall call = verifyCall("carol", next);
    call.body = bad.dump();
    EXPECT_EQ(send(unixTarget(now), call).status, 400) << call.body;
  }
  HttpCall sync = withState("carol", next, state);
  sync.path = "/v1/sync";
  EXPECT_EQ(send(unixTarget(now), sync).status, 400);
  HttpCall confirm = withState("carol", next, state);
  confirm.path = "/v1/enrol/confirm";
  EXPECT_EQ(resultOf(send(unixTarget(now), confirm)), "refused");
  EXPECT_EQ(lastReason("carol"), "not pending");
}

HttpCall radiusCall(const std::string& token, const std::string& password,
                    const std::string& state = "") {
  HttpCall call;
  call.path = "/v1/radius/authenticate";
  Json body{{"User-Name", {{"type", "string"}, {"value", {token}}}},
            {"User-Password", {{"type", "string"}, {"value", {password}}}},
            {"NAS-Port", {{"type", "integer"}, {"value", {1}}}}};
  if (!state.empty()) body["State"] = {{"type", "octets"}, {"value", {state}}};
  call.body = body.dump();
  return call;
}

TEST_P(NextPasscodeDialogue, RadiusEndpointChallengesWithTheStateAndTakesItBack) {
  issue("dave");
  ServiceProcess service = startAt(kNow);
  const Target tcp = tcpTarget(service);
  const HttpAnswer challenge = send(tcp, radiusCall("dave", passcodeOf(kSeedHex, kTokenStep)));
  ASSERT_EQ(challenge.status, 200);
  const Json reply = Json::parse(challenge.body, nullptr, false);
  ASSERT_TRUE(reply.is_object()) << challenge.body;
  EXPECT_EQ(reply.size(), 2u) << challenge.body;
  EXPECT_EQ(reply.value("reply:Reply-Message", ""), "Next passcode:");
  const std::string state = reply.value("reply:State", "");
  ASSERT_EQ(state.substr(0, 2), "0x") << challenge.body;

  const std::string next = passcodeOf(kSeedHex, kTokenStep + 1);
  EXPECT_EQ(send(tcp, radiusCall("dave", next, state)).status, 204);
  EXPECT_EQ(send(tcp, radiusCall("dave", next, state)).status, 401);
  EXPECT_EQ(lastReason("dave"), "next passcode state not valid");
  // Two States are not one RADIUS client's request.
  HttpCall twice = radiusCall("dave", next, state);
  Json body = Json::parse(twice.body);
  body["State"]["value"].push_back(state);
  twice.body = body.dump();
  EXPECT_EQ(send(tcp, twice).status, 400);
}

}  // namespace
}  // namespace quorvin::test

namespace quorvin::test {
namespace {

// The dialogue healed a phone two hours ahead; its clock is then put right.
// The running service refuses its passcodes as replays until the help desk
// steps the token back; then the corrected phone logs in through the same
// service at once, and the passcodes spent while ahead stay refused there.
TEST_P(NextPasscodeDialogue, AfterTheClockIsPutRightStepBackWorksThroughARunningService) {
  issue("alice");
  ServiceProcess service = startAt(kNow + 180);
  const Target local = unixTarget(service);
  const std::string state = firstHalf(local, "alice");
  ASSERT_EQ(resultOf(send(local, withState("alice", passcodeOf(kSeedHex, kTokenStep + 1), state))),
            "accepted");
  // The dialogue would take it back too (below); the state goes unused, and
  // the help desk's tool takes the pair.
  EXPECT_EQ(resultOf(send(local, verifyCall("alice", passcodeOf(kSeedHex, kNowStep + 3)))),
            "next_passcode");
  const ToolRun back = runAt(kNow + 180, {"step-back", "alice", "-"},
                             passcodeOf(kSeedHex, kNowStep + 3) + " " +
                                 passcodeOf(kSeedHex, kNowStep + 4) + "\n");
  ASSERT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(resultOf(send(local, verifyCall("alice", passcodeOf(kSeedHex, kNowStep + 5)))),
            "accepted");
  for (const int32_t spent : {kTokenStep, kTokenStep + 1}) {
    SCOPED_TRACE(spent - kNowStep);
    EXPECT_EQ(resultOf(send(local, verifyCall("alice", passcodeOf(kSeedHex, spent), "/v1/sync"))),
              "rejected");
    EXPECT_EQ(lastReason("alice"), "replay below the store's floor");
  }
}

}  // namespace
}  // namespace quorvin::test

namespace quorvin::test {
namespace {

// The dialogue healed a phone two hours ahead; its clock is then put right.
// Its first login is answered next_passcode, and its next passcode with that
// state takes the token back through the running service, with no help desk:
// the phone logs in at once, the passcodes spent while ahead stay refused,
// and neither they nor any spent passcode ever earns the offer.
TEST_P(NextPasscodeDialogue, AfterTheClockIsPutRightTheDialogueTakesTheTokenBack) {
  issue("alice");
  ServiceProcess service = startAt(kNow + 180);
  const Target local = unixTarget(service);
  const auto answerOf = [&](int32_t step) {
    const HttpAnswer answer = send(local, verifyCall("alice", passcodeOf(kSeedHex, step)));
    return Json::parse(answer.body, nullptr, false);
  };
  const std::string ahead = firstHalf(local, "alice");
  ASSERT_EQ(resultOf(send(local, withState("alice", passcodeOf(kSeedHex, kTokenStep + 1), ahead))),
            "accepted");
  // Spent while ahead: refused, and no offer.
  for (const int32_t spent : {kTokenStep, kTokenStep + 1}) {
    SCOPED_TRACE(spent - kNowStep);
    EXPECT_EQ(answerOf(spent).value("result", ""), "rejected");
    ASSERT_EQ(run({"unlock", "alice"}).status, 0);
  }

  // The corrected phone: an offer, which a wrong next passcode spends.
  Json first = answerOf(kNowStep + 3);
  ASSERT_EQ(first.value("result", ""), "next_passcode") << first.dump();
  EXPECT_EQ(first.size(), 2u);
  EXPECT_EQ(resultOf(send(local, withState("alice", passcodeOf(kSeedHex, kNowStep + 5),
                                           first.value("state", "")))),
            "rejected");
  EXPECT_EQ(lastReason("alice"), "not the next passcode");
  EXPECT_EQ(failures("alice"), "2");
  // One offer for each run of failures, as on the way forward.
  EXPECT_EQ(answerOf(kNowStep + 3).value("result", ""), "rejected");
  ASSERT_EQ(run({"unlock", "alice"}).status, 0);

  first = answerOf(kNowStep + 3);
  ASSERT_EQ(first.value("result", ""), "next_passcode") << first.dump();
  const std::string state = first.value("state", "");
  EXPECT_EQ(resultOf(send(local, withState("alice", passcodeOf(kSeedHex, kNowStep + 4), state))),
            "accepted");
  EXPECT_EQ(failures("alice"), "0");
  // Spent: the state, the pair, and everything spent while ahead.
  EXPECT_EQ(resultOf(send(local, withState("alice", passcodeOf(kSeedHex, kNowStep + 4), state))),
            "rejected");
  ASSERT_EQ(run({"unlock", "alice"}).status, 0);
  for (const int32_t spent : {kNowStep + 3, kNowStep + 4, kTokenStep, kTokenStep + 1}) {
    SCOPED_TRACE(spent - kNowStep);
    EXPECT_EQ(answerOf(spent).value("result", ""), "rejected");
    ASSERT_EQ(run({"unlock", "alice"}).status, 0);
  }
  EXPECT_EQ(answerOf(kNowStep + 5).value("result", ""), "accepted");
  EXPECT_EQ(stopService(service, SIGTERM), 0);
}

// The way back's offer is alike whether the PIN was right, wrong or
// missing; only the right PIN's second half takes the token back and logs in.
TEST_P(NextPasscodeDialogue, TheWayBackIsOfferedAlikeForARightAndAWrongPin) {
  const struct {
    const char* token;
    const char* pin;
    const char* second;
  } rows[] = {
      {"right", "2468", "accepted"}, {"wrong", "1357", "rejected"}, {"none", "", "rejected"}};
  ServiceProcess service = startAt(kNow + 180);
  const Target local = unixTarget(service);
  const auto withPin = [](const std::string& token, int32_t step, const std::string& pin) {
    return verifyCallWith(token, passcodeOf(kSeedHex, step), "pin", pin);
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.token);
    issue(row.token);
    ASSERT_EQ(run({"pin", "set", row.token}, "2468\n").status, 0);
    // Forward first, with the right PIN.
    const Json ahead = Json::parse(send(local, withPin(row.token, kTokenStep, "2468")).body);
    ASSERT_EQ(ahead.value("result", ""), "next_passcode");
    ASSERT_EQ(resultOf(send(local, withState(row.token, passcodeOf(kSeedHex, kTokenStep + 1),
                                             ahead.value("state", "")))),
              "accepted");
    const HttpAnswer first = send(local, withPin(row.token, kNowStep + 3, row.pin));
    const Json body = Json::parse(first.body, nullptr, false);
    EXPECT_EQ(body.size(), 2u) << first.body;
    EXPECT_EQ(body.value("result", ""), "next_passcode");
    EXPECT_EQ(body.value("state", "").size(), 96u);
    EXPECT_EQ(resultOf(send(local, withState(row.token, passcodeOf(kSeedHex, kNowStep + 4),
                                             body.value("state", "")))),
              row.second);
  }
  EXPECT_EQ(lastReason("wrong"), "wrong PIN");
  EXPECT_EQ(stopService(service, SIGTERM), 0);
}

}  // namespace
}  // namespace quorvin::test

namespace quorvin::test {
namespace {

// An operator's resynchronisation half an hour ahead, inside the login
// window: once the clock is put right its passcodes are replays of the
// window, not strangers to it, and the dialogue takes the token back all
// the same; the passcode the resynchronisation spent earns nothing.
TEST_P(NextPasscodeDialogue, TheWayBackAlsoFollowsAResynchronisationInsideTheLoginWindow) {
  issue("bob");
  ServiceProcess service = startAt(kNow + 180);
  const Target local = unixTarget(service);
  ASSERT_EQ(resultOf(send(local, verifyCall("bob", passcodeOf(kSeedHex, kNowStep + 33),
                                            "/v1/sync"))),
            "accepted");
  EXPECT_EQ(resultOf(send(local, verifyCall("bob", passcodeOf(kSeedHex, kNowStep + 33)))),
            "rejected");
  ASSERT_EQ(run({"unlock", "bob"}).status, 0);
  const HttpAnswer first = send(local, verifyCall("bob", passcodeOf(kSeedHex, kNowStep + 3)));
  const Json body = Json::parse(first.body, nullptr, false);
  ASSERT_EQ(body.value("result", ""), "next_passcode") << first.body;
  EXPECT_EQ(resultOf(send(local, withState("bob", passcodeOf(kSeedHex, kNowStep + 4),
                                           body.value("state", "")))),
            "accepted");
  EXPECT_EQ(resultOf(send(local, verifyCall("bob", passcodeOf(kSeedHex, kNowStep + 5)))),
            "accepted");
  EXPECT_EQ(resultOf(send(local, verifyCall("bob", passcodeOf(kSeedHex, kNowStep + 33)))),
            "rejected");
  EXPECT_EQ(lastReason("bob"), "replay below the store's floor");
}

}  // namespace
}  // namespace quorvin::test
