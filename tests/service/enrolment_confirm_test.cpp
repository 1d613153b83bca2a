// POST /v1/enrol/confirm, and a pending token on every login route of the
// service: refused as a wrong passcode until confirmed, the confirming
// passcode spent, a second confirmation refused, an expired enrolment wiped
// and reported; the service's log never holds the seed.
#include <cctype>
#include <nlohmann/json.hpp>

#include "enrolment_link.h"
#include "service_fixture.h"

namespace quorvin::test {
namespace {

using Json = nlohmann::json;

class EnrolmentConfirm : public ServiceTest {
 protected:
  std::string enrolSeed(const std::string& token, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"enrol", token, "--app-url", "http://127.0.0.1:1/"};
    args.insert(args.end(), extra.begin(), extra.end());
    const ToolRun r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    const PrintedEnrolment printed = readPrintedEnrolment(r.out);
    return openLinkSeed(printed.link, printed.activationCode).value_or(std::string(64, '0'));
  }

  std::string lastReason() {
    const auto rows = sql("SELECT reason FROM events ORDER BY id DESC LIMIT 1");
    return rows.empty() ? std::string("(no event)") : rows[0][0].value_or("-");
  }
};
INSTANTIATE_TEST_SUITE_P(Stores, EnrolmentConfirm, storeBackends(), backendName);

HttpCall confirmCall(const std::string& token, const std::string& passcode) {
  HttpCall call = verifyCall(token, passcode, "/v1/enrol/confirm");
  return call;
}

HttpCall radiusCall(const std::string& token, const std::string& password) {
  HttpCall call;
  call.path = "/v1/radius/authenticate";
  call.body = Json{{"User-Name", {{"type", "string"}, {"value", {token}}}},
                   {"User-Password", {{"type", "string"}, {"value", {password}}}}}
                  .dump();
  return call;
}

TEST_P(EnrolmentConfirm, PendingUntilConfirmedOnEveryRoute) {
  const std::string seed = enrolSeed("alice");
  ServiceProcess service = startService();
  const Target local = unixTarget(service);
  const Target tcp = tcpTarget(service);
  const std::string first = passcodeOf(seed, kNowStep);

  // Every login route refuses the pending token as it refuses a wrong passcode.
  EXPECT_EQ(resultOf(send(local, verifyCall("alice", first))), "rejected");
  EXPECT_EQ(lastReason(), "pending");
  EXPECT_EQ(resultOf(send(tcp, verifyCall("alice", first, "/v1/sync"))), "rejected");
  EXPECT_EQ(lastReason(), "pending");
  EXPECT_EQ(send(tcp, radiusCall("alice", first)).status, 401);
  EXPECT_EQ(lastReason(), "pending");

  // The confirmation route keeps the listeners' rules: TCP needs the secret.
  EXPECT_EQ(send(Target(&service, true, ""), confirmCall("alice", first)).status, 401);
  HttpCall extra = confirmCall("alice", first);
  extra.body = Json{{"token", "alice"}, {"passcode", first}, {"window", 5}}.dump();
  EXPECT_EQ(send(local, extra).status, 400);
  EXPECT_EQ(resultOf(send(local, confirmCall("nobody", first))), "unknown");

  const HttpAnswer confirmed = send(tcp, confirmCall("alice", first.substr(0, 4) + "-" + first.substr(4)));
  EXPECT_EQ(confirmed.status, 200);
  EXPECT_EQ(confirmed.body, R"({"result":"confirmed"})");
  // Spent; confirmed once only; the next passcode logs in.
  EXPECT_EQ(resultOf(send(local, verifyCall("alice", first))), "rejected");
  EXPECT_EQ(resultOf(send(local, confirmCall("alice", passcodeOf(seed, kNowStep + 1)))), "refused");
  EXPECT_EQ(lastReason(), "not pending");
  const std::string next = passcodeOf(seed, kNowStep + 1);
  EXPECT_EQ(resultOf(send(tcp, verifyCall("alice", next.substr(0, 4) + " " + next.substr(4)))),
            "accepted");
  const std::string metrics = send(local, HttpCall{"GET", "/metrics", "", {}}).body;
  EXPECT_NE(metrics.find("result=\"confirmed\"} 1"), std::string::npos) << metrics;

  // An expiry the service reaches: wiped at the confirmation, which says so.
  const std::string bobSeed = enrolSeed("bob", {"--expires", "1"});
  stopService(service, SIGTERM);
  ServiceProcess later =
      startService({}, {"QUORVIN_TESTING_CLOCK=" + std::to_string(kNow + 3600)});
  const std::string bobCode = passcodeOf(bobSeed, kNowStep + 60);
  EXPECT_EQ(send(unixTarget(later), confirmCall("bob", bobCode)).body, R"({"result":"expired"})");
  EXPECT_TRUE(sql("SELECT id FROM tokens WHERE id = 'bob'").empty());
  EXPECT_EQ(resultOf(send(unixTarget(later), confirmCall("bob", bobCode))), "unknown");
  stopService(later, SIGTERM);

  // Neither service log holds either seed, in either case.
  std::string logs = readFile(service.logPath) + readFile(later.logPath);
  for (std::string s : {seed, bobSeed}) {
    EXPECT_EQ(logs.find(s), std::string::npos);
    for (char& c : s) c = static_cast<char>(std::tolower(c));
    EXPECT_EQ(logs.find(s), std::string::npos);
  }
  EXPECT_NE(logs.find("/v1/enrol/confirm"), std::string::npos) << logs;
}

}  // namespace
}  // namespace quorvin::test

namespace quorvin::test {
namespace {

// A phone whose clock is three hours ahead confirms with its passcode and the
// next one ("next"), searched over a day, and then logs in at once; "next"
// is a confirmation's alone.
TEST_P(EnrolmentConfirm, APhoneOffByHoursConfirmsWithTwoConsecutivePasscodes) {
  const std::string seed = enrolSeed("alice");
  ServiceProcess service = startService();
  const Target local = unixTarget(service);
  const auto withNext = [](const std::string& path, const std::string& first,
                           const std::string& next) {
    HttpCall call = verifyCall("alice", first, path);
    call.body = Json{{"token", "alice"}, {"passcode", first}, {"next", next}}.dump();
    return call;
  };
  const std::string first = passcodeOf(seed, kNowStep + 180);
  const std::string next = passcodeOf(seed, kNowStep + 181);
  // One passcode alone opens the dialogue (below), counted as a failure.
  EXPECT_EQ(resultOf(send(local, confirmCall("alice", first))), "next_passcode");
  EXPECT_EQ(lastReason(), "beyond the login window");
  EXPECT_EQ(resultOf(send(local, withNext("/v1/enrol/confirm", first,
                                          passcodeOf(seed, kNowStep + 182)))),
            "rejected");
  EXPECT_EQ(lastReason(), "not the next passcode");
  EXPECT_EQ(send(local, withNext("/v1/verify", first, next)).status, 400);
  HttpCall notText = confirmCall("alice", first);
  notText.body = R"({"token": "alice", "passcode": ")" + first + R"(", "next": 12345678})";
  EXPECT_EQ(send(local, notText).status, 400);

  const HttpAnswer confirmed = send(local, withNext("/v1/enrol/confirm", first, next));
  EXPECT_EQ(confirmed.body, R"({"result":"confirmed"})");
  EXPECT_EQ(resultOf(send(local, verifyCall("alice", next))), "rejected");
  EXPECT_EQ(resultOf(send(local, verifyCall("alice", passcodeOf(seed, kNowStep + 182)))),
            "accepted");
  EXPECT_EQ(stopService(service, SIGTERM), 0);
  EXPECT_EQ(readFile(service.logPath).find(first), std::string::npos);
  EXPECT_EQ(readFile(service.logPath).find(next), std::string::npos);
}

}  // namespace
}  // namespace quorvin::test

namespace quorvin::test {
namespace {

// A phone three hours ahead confirms through the dialogue: its one passcode
// on /v1/enrol/confirm is answered next_passcode with a state, and its next
// passcode with that state confirms it. The state neither logs in nor
// confirms twice; a passcode already spent earns no offer.
TEST_P(EnrolmentConfirm, APhoneOffByHoursConfirmsThroughTheDialogue) {
  const std::string seed = enrolSeed("alice");
  ServiceProcess service = startService();
  const Target local = unixTarget(service);
  const auto withState = [](const std::string& path, const std::string& passcode,
                            const std::string& state) {
    return verifyCallWith("alice", passcode, "state", state, path);
  };
  const auto firstHalf = [&](int32_t step) {
    const HttpAnswer answer = send(local, confirmCall("alice", passcodeOf(seed, step)));
    const Json body = Json::parse(answer.body, nullptr, false);
    EXPECT_EQ(body.value("result", ""), "next_passcode") << answer.body;
    EXPECT_EQ(body.size(), 2u) << answer.body;
    return body.value("state", "");
  };
  const std::string first = passcodeOf(seed, kNowStep + 180);
  const std::string next = passcodeOf(seed, kNowStep + 181);
  const std::string state = firstHalf(kNowStep + 180);
  ASSERT_FALSE(state.empty());
  EXPECT_EQ(lastReason(), "beyond the login window");
  // Not a state and "next" together, and a login's route takes no pending token's state.
  HttpCall both = withState("/v1/enrol/confirm", next, state);
  both.body = Json{{"token", "alice"}, {"passcode", next}, {"state", state}, {"next", next}}.dump();
  EXPECT_EQ(send(local, both).status, 400);
  EXPECT_EQ(resultOf(send(local, withState("/v1/verify", next, state))), "rejected");
  EXPECT_EQ(lastReason(), "pending");
  // That login wrote the row: the state is spent, and the pending token's
  // failure count now stands, so the next confirmation earns no offer.
  EXPECT_EQ(resultOf(send(local, withState("/v1/enrol/confirm", next, state))), "rejected");
  EXPECT_EQ(lastReason(), "next passcode state not valid");
  EXPECT_EQ(resultOf(send(local, confirmCall("alice", passcodeOf(seed, kNowStep + 182)))),
            "rejected");
  EXPECT_EQ(lastReason(), "no match");
  ASSERT_EQ(run({"unlock", "alice"}).status, 0);

  const std::string again = firstHalf(kNowStep + 182);
  EXPECT_EQ(resultOf(send(local, withState("/v1/enrol/confirm", passcodeOf(seed, kNowStep + 184),
                                           again))),
            "rejected");
  EXPECT_EQ(lastReason(), "not the next passcode");
  ASSERT_EQ(run({"unlock", "alice"}).status, 0);
  const std::string third = firstHalf(kNowStep + 184);
  const HttpAnswer confirmed =
      send(local, withState("/v1/enrol/confirm", passcodeOf(seed, kNowStep + 185), third));
  EXPECT_EQ(confirmed.body, R"({"result":"confirmed"})");
  EXPECT_EQ(resultOf(send(local, withState("/v1/enrol/confirm", passcodeOf(seed, kNowStep + 185),
                                           third))),
            "refused");
  // Confirmed with the phone's drift: its next passcode logs in at once, the
  // spent ones never, and none earns an offer.
  EXPECT_EQ(resultOf(send(local, verifyCall("alice", passcodeOf(seed, kNowStep + 184)))),
            "rejected");
  EXPECT_EQ(resultOf(send(local, verifyCall("alice", passcodeOf(seed, kNowStep + 186)))),
            "accepted");
  EXPECT_EQ(stopService(service, SIGTERM), 0);
  EXPECT_EQ(readFile(service.logPath).find(first), std::string::npos);
  EXPECT_EQ(readFile(service.logPath).find(next), std::string::npos);
  EXPECT_EQ(readFile(service.logPath).find(third), std::string::npos);
}

}  // namespace
}  // namespace quorvin::test
