// Where attempts came from, as the service records it in each event, and
// the metrics that count attempts by front end and the tokens throttled
// now. FreeRADIUS and PAM themselves are in tests/freeradius and tests/pam.
#include <nlohmann/json.hpp>

#include "service_fixture.h"

namespace quorvin::test {
namespace {

using Json = nlohmann::json;

Json attribute(const std::string& type, const Json& values) {
  return Json{{"type", type}, {"value", values}};
}

HttpCall radiusCall(const Json& body) {
  HttpCall call;
  call.path = "/v1/radius/authenticate";
  call.body = body.dump();
  return call;
}

HttpCall bodyCall(const std::string& body) {
  HttpCall call;
  call.body = body;
  return call;
}

// metricValue reads the sample |series| (name and labels) from a scrape.
long long metricValue(const std::string& scrape, const std::string& series) {
  const auto at = scrape.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  return std::stoll(scrape.substr(at + series.size() + 2));
}

class ServiceOrigin : public SqliteServiceTest {
 protected:
  Json events() {
    const ToolRun log = run({"log", "--json"});
    EXPECT_EQ(log.status, 0) << log.err;
    return Json::parse(log.out);
  }
};

TEST_F(ServiceOrigin, EachFrontEndsFieldsReachTheEvent) {
  issue("alice");
  ServiceProcess service = startService();
  const std::string wrong = passcodeOf(kSeedHex, kNowStep) == "00000000" ? "11111111" : "00000000";
  // Plain HTTP over TCP and over the socket.
  send(tcpTarget(service), verifyCall("alice", wrong));
  send(unixTarget(service), verifyCall("alice", wrong));
  // What the PAM module sends, with hostile values the service escapes.
  send(unixTarget(service),
       bodyCall(Json{{"token", "alice"},
                     {"passcode", wrong},
                     {"pam_service", "sshd"},
                     {"pam_rhost", "a\nb\x1b[0m\""},
                     {"pam_tty", std::string(500, 't')}}
                    .dump()));
  // rlm_rest's body: the NAS by address, then by name.
  send(tcpTarget(service),
       radiusCall({{"User-Name", attribute("string", {"alice"})},
                   {"User-Password", attribute("string", {wrong})},
                   {"NAS-IP-Address", attribute("ipaddr", {"192.0.2.10"})},
                   {"NAS-Identifier", attribute("string", {"ignored beside the address"})},
                   {"Calling-Station-Id", attribute("string", {"198.51.100.7"})}}));
  send(tcpTarget(service), radiusCall({{"User-Name", attribute("string", {"alice"})},
                                       {"User-Password", attribute("string", {wrong})},
                                       {"NAS-Identifier", attribute("string", {"gw\x7f"})}}));
  EXPECT_EQ(stopService(service, SIGTERM), 0);

  const Json read = events();
  ASSERT_EQ(read.size(), 5u) << read.dump(2);
  const std::string cut = std::string(store::kOriginTextBytes - 3, 't') + "...";
  const struct {
    const char* what;
    Json frontEnd, nas, station, pamService, rhost, tty;
    bool tcp;
  } rows[] = {
      {"HTTP over TCP", "http", nullptr, nullptr, nullptr, nullptr, nullptr, true},
      {"HTTP over the socket", "http", nullptr, nullptr, nullptr, nullptr, nullptr, false},
      {"PAM", "pam", nullptr, nullptr, "sshd", "a\\x0ab\\x1b[0m\"", cut, false},
      {"RADIUS by address", "radius", "192.0.2.10", "198.51.100.7", nullptr, nullptr, nullptr, true},
      {"RADIUS by name", "radius", "gw\\x7f", nullptr, nullptr, nullptr, nullptr, true},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].what);
    const Json& event = read[i];
    EXPECT_EQ(event["result"], "rejected");
    EXPECT_EQ(event["front_end"], rows[i].frontEnd);
    EXPECT_EQ(event["nas"], rows[i].nas);
    EXPECT_EQ(event["calling_station"], rows[i].station);
    EXPECT_EQ(event["pam_service"], rows[i].pamService);
    EXPECT_EQ(event["pam_rhost"], rows[i].rhost);
    EXPECT_EQ(event["pam_tty"], rows[i].tty);
    const std::string peer = event["peer"].get<std::string>();
    if (rows[i].tcp) {
      EXPECT_EQ(peer.rfind("127.0.0.1:", 0), 0u) << peer;
    } else {
      EXPECT_EQ(peer, "unix");
    }
  }
}

// Refused before anything is verified: values of the wrong type, a body that
// is not UTF-8 (so not JSON), and a NAS address FreeRADIUS would never write.
TEST_F(ServiceOrigin, MalformedOriginsAreRefused) {
  issue("alice");
  ServiceProcess service = startService();
  const std::string passcode = passcodeOf(kSeedHex, kNowStep);
  const struct {
    const char* what;
    HttpCall call;
  } rows[] = {
      {"a number for the service",
       bodyCall(R"({"token":"alice","passcode":"12345678","pam_service":7})")},
      {"an object for the host",
       bodyCall(R"({"token":"alice","passcode":"12345678","pam_rhost":{"a":1}})")},
      {"not UTF-8", bodyCall("{\"token\":\"alice\",\"passcode\":\"12345678\",\"pam_tty\":\"\xff\"}")},
      {"the field twice",
       bodyCall(R"({"token":"alice","passcode":"12345678","pam_tty":"a","pam_tty":"b"})")},
      {"a NAS address that is not one",
       radiusCall({{"User-Name", attribute("string", {"alice"})},
                   {"User-Password", attribute("string", {passcode})},
                   {"NAS-IP-Address", attribute("ipaddr", {"192.0.2.10\n"})}})},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(send(tcpTarget(service), row.call).status, 400);
  }
  // None was verified: the passcode is still unused.
  EXPECT_EQ(resultOf(send(tcpTarget(service), verifyCall("alice", passcode))), "accepted");
  EXPECT_EQ(stopService(service, SIGTERM), 0);
  EXPECT_EQ(events().size(), 1u);
}

TEST_F(ServiceOrigin, MetricsCountAttemptsByFrontEndAndTokensThrottledNow) {
  issue("alice");
  issue("bob");
  // Two failures in a row throttle a token; the clock stands still, so it
  // stays throttled.
  ServiceProcess service =
      startService({}, {"QUORVIN_THROTTLE_FAILURES=2", "QUORVIN_THROTTLE_FIRST_DELAY=600"});
  const std::string right = passcodeOf(kSeedHex, kNowStep);
  const std::string wrong = right == "00000000" ? "11111111" : "00000000";
  const std::string other = right == "22222222" ? "33333333" : "22222222";
  const auto scrape = [&] { return send(tcpTarget(service), {"GET", "/metrics", "", {}}).body; };
  EXPECT_EQ(metricValue(scrape(), "quorvin_tokens_throttled"), 0);

  send(tcpTarget(service), verifyCall("alice", wrong));
  send(tcpTarget(service), verifyCall("alice", other));
  EXPECT_EQ(resultOf(send(tcpTarget(service), verifyCall("alice", right))), "refused");
  send(unixTarget(service), bodyCall(Json{{"token", "bob"}, {"passcode", right}, {"pam_service", "login"}}.dump()));
  send(tcpTarget(service),
       radiusCall({{"User-Name", attribute("string", {"no such id!"})},
                   {"User-Password", attribute("string", {right})}}));
  send(tcpTarget(service), radiusCall({{"User-Name", attribute("string", {"carol"})},
                                       {"User-Password", attribute("string", {right})}}));

  const std::string metrics = scrape();
  const struct {
    const char* series;
    long long value;
  } rows[] = {
      {"quorvin_tokens_throttled", 1},
      {R"(quorvin_attempts_total{front_end="http",result="rejected"})", 2},
      {R"(quorvin_attempts_total{front_end="http",result="refused"})", 1},
      {R"(quorvin_attempts_total{front_end="http",result="accepted"})", 0},
      {R"(quorvin_attempts_total{front_end="pam",result="accepted"})", 1},
      // An id outside the rule never reaches the store, and still counts.
      {R"(quorvin_attempts_total{front_end="radius",result="unknown"})", 2},
      {R"(quorvin_attempts_total{front_end="radius",result="unavailable"})", 0},
  };
  for (const auto& row : rows) EXPECT_EQ(metricValue(metrics, row.series), row.value) << row.series;
  // The label sets are fixed: no token id and no address is ever a label.
  for (const char* leak : {"alice", "bob", "carol", "127.0.0.1", "unix", "login"})
    EXPECT_EQ(metrics.find(leak), std::string::npos) << leak;

  // bob's failures throttle it too; alice's next acceptance would clear it,
  // but the clock stands still, so both stay.
  send(tcpTarget(service), verifyCall("bob", wrong));
  send(tcpTarget(service), verifyCall("bob", other));
  EXPECT_EQ(metricValue(scrape(), "quorvin_tokens_throttled"), 2);
  EXPECT_EQ(stopService(service, SIGTERM), 0);
}

}  // namespace
}  // namespace quorvin::test
