// POST /v1/radius/authenticate as FreeRADIUS's rlm_rest calls it: the
// Access-Request's attributes in rlm_rest's JSON encoding, the outcome in the
// status alone (204 accept, 401 reject, 403 wait, 503 fail). The whole path
// through FreeRADIUS itself is in tests/freeradius.
#include <map>
#include <nlohmann/json.hpp>

#include "service_fixture.h"

namespace quorvin::test {
namespace {

using Json = nlohmann::json;

constexpr char kPath[] = "/v1/radius/authenticate";

// rlm_rest's encoding of one attribute: {"type": T, "value": [V, ...]}.
Json attribute(const std::string& type, const Json& values) {
  return Json{{"type", type}, {"value", values}};
}

// The body rlm_rest sends for a PAP request from a VPN gateway: the two
// attributes the endpoint reads among the others a gateway sends.
Json papBody(const std::string& name, const std::string& password) {
  return Json{{"User-Name", attribute("string", {name})},
              {"User-Password", attribute("string", {password})},
              {"NAS-IP-Address", attribute("ipaddr", {"192.0.2.10"})},
              {"NAS-Port", attribute("integer", {0})},
              {"Service-Type", attribute("integer", {"Framed-User"})},
              {"Calling-Station-Id", attribute("string", {"198.51.100.7"})},
              {"Cisco-AVPair", attribute("string", {"ip:addr-pool=vpn", "audit-session-id=1f"})}};
}

HttpCall radiusCall(const std::string& body) {
  HttpCall call;
  call.path = kPath;
  call.body = body;
  return call;
}

class RadiusEndpoint : public SqliteServiceTest {};

TEST_F(RadiusEndpoint, EachOutcomeAsTheStatusRlmRestReads) {
  issue("alice");
  issue("bob");
  // A row whose record text opens under no key.
  sql("INSERT INTO tokens (id, record_text) VALUES ('dave', $1)",
      {store::sqlText(std::string(408, 'A'))});
  ServiceProcess service = startService({}, {"QUORVIN_THROTTLE_FAILURES=2"});
  const std::string now = passcodeOf(kSeedHex, kNowStep);
  struct Case {
    const char* name;
    std::string token;
    std::string passcode;
    long status;
  };
  // In order: bob's two failures throttle him.
  const std::vector<Case> cases{
      {"accepted", "alice", now, 204},
      {"replayed", "alice", now, 401},
      {"unknown token", "erin", now, 401},
      {"damaged record", "dave", now, 401},
      {"outside the token-id rule", "bob\"", now, 401},
      {"malformed passcode", "bob", "12ab", 401},
      {"wrong passcode", "bob", "00000000", 401},
      {"throttled", "bob", now, 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpAnswer answer = send(tcpTarget(service), radiusCall(papBody(c.token, c.passcode).dump()));
    EXPECT_EQ(answer.status, c.status) << answer.body;
    // rlm_rest reads a 401's body as reply attributes: none, never an error
    // text it would try to parse. A 204 has no body at all.
    EXPECT_EQ(answer.body, c.status == 204 ? "" : "{}");
  }
  // The store verified what it was sent and nothing of the id outside the
  // rule; the verifications are logins, as on /v1/verify.
  EXPECT_EQ(run({"log", "bob"}).out.find("bob\""), std::string::npos);
  EXPECT_EQ(countLines(run({"log", "bob"}).out), 3);
  EXPECT_NE(run({"log", "alice"}).out.find("alice  athn  accepted"), std::string::npos);
  EXPECT_EQ(stopService(service, SIGTERM), 0);
}

// Nobody dialling in learns which ids exist: an unknown id and a disabled
// token get the statuses of a token whose holder keeps mistyping, the
// refusal included; the events tell the operator why.
TEST_F(RadiusEndpoint, UnknownAndDisabledIdsAnswerAsAMistypingHolder) {
  issue("bob");
  issue("carol");
  ASSERT_EQ(run({"disable", "carol"}).status, 0);
  ServiceProcess service = startService({}, {"QUORVIN_THROTTLE_FAILURES=3"});
  std::map<std::string, std::vector<long>> statuses;
  for (const std::string token : {"bob", "erin", "carol"})
    for (const char* wrong : {"00000001", "00000002", "00000003", "00000004"})
      statuses[token].push_back(
          send(tcpTarget(service), radiusCall(papBody(token, wrong).dump())).status);
  EXPECT_EQ(statuses["bob"], (std::vector<long>{401, 401, 401, 403}));
  EXPECT_EQ(statuses["erin"], statuses["bob"]) << "unknown id";
  EXPECT_EQ(statuses["carol"], statuses["bob"]) << "disabled token";
  EXPECT_NE(run({"log", "carol"}).out.find("disabled"), std::string::npos);
  EXPECT_NE(run({"log", "erin"}).out.find("unknown"), std::string::npos);
  EXPECT_EQ(stopService(service, SIGTERM), 0);
}

TEST_F(RadiusEndpoint, BadRequestsGetTheirStatus) {
  issue("alice");
  ServiceProcess service = startService();
  const std::string json = "Content-Type: application/json";
  const Json good = papBody("nobody", "12345678");
  auto with = [&good](const char* name, const Json& value) {
    Json body = good;
    body[name] = value;
    return body.dump();
  };
  // A gateway's long attribute, escaped as FreeRADIUS escapes control bytes
  // (\u0001, six bytes for one): the kind of body that outgrows 4 KiB.
  auto padded = [&good](std::size_t bytes) {
    Json body = good;
    body["Class"] = attribute("string", {std::string(bytes / 6, '\x01')});
    return body.dump();
  };
  struct Case {
    const char* name;
    std::vector<std::string> headers;
    std::string body;
    std::string bearer;
    long status;
  };
  const std::string secret = secret_;
  // clang-format off
  const std::vector<Case> cases{
      {"well formed", {json}, good.dump(), secret, 401},
      {"only the two attributes", {json}, R"({"User-Name":{"value":["nobody"]},"User-Password":{"value":["1"]}})", secret, 401},
      {"attribute numbers", {json}, with("User-Name", {{"attr_num", 1}, {"type", "string"}, {"value", {"nobody"}}}), secret, 401},
      {"a 20 KiB body", {json}, padded(20000), secret, 401},
      {"over 32 KiB", {json}, padded(40000), secret, 413},
      {"no secret", {json}, good.dump(), "", 401},
      {"wrong secret", {json}, good.dump(), secret + "x", 401},
      {"not JSON", {json}, "User-Name=nobody&User-Password=1", secret, 400},
      {"empty body", {json}, "", secret, 400},
      {"array", {json}, "[]", secret, 400},
      {"truncated", {json}, good.dump().substr(0, 40), secret, 400},
      {"no User-Password", {json}, R"({"User-Name":{"type":"string","value":["nobody"]}})", secret, 400},
      {"no User-Name", {json}, R"({"User-Password":{"type":"string","value":["1"]}})", secret, 400},
      {"two user names", {json}, with("User-Name", attribute("string", {"nobody", "alice"})), secret, 400},
      {"no value", {json}, with("User-Name", attribute("string", Json::array())), secret, 400},
      {"value a number", {json}, with("User-Password", attribute("integer", {12345678})), secret, 400},
      {"value not a list", {json}, with("User-Name", Json{{"type", "string"}, {"value", "nobody"}}), secret, 400},
      {"attribute a string", {json}, with("User-Name", "nobody"), secret, 400},
      {"value nested", {json}, with("User-Name", attribute("string", {{"nobody"}})), secret, 400},
      {"User-Name twice", {json}, R"({"User-Name":{"value":["nobody"]},"User-Password":{"value":["1"]},"User-Name":{"value":["alice"]}})", secret, 400},
      {"deep nesting elsewhere", {json}, R"({"User-Name":{"value":["nobody"]},"User-Password":{"value":["1"]},"Class":)" + std::string(3000, '[') + std::string(3000, ']') + "}", secret, 400},
      {"invalid UTF-8", {json}, "{\"User-Name\":{\"value\":[\"nobody\xff\"]},\"User-Password\":{\"value\":[\"1\"]}}", secret, 400},
      {"text content type", {"Content-Type: text/plain"}, good.dump(), secret, 415},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpCall call{"POST", kPath, c.body, c.headers};
    const HttpAnswer answer = send(Target{&service, true, c.bearer}, call);
    EXPECT_EQ(answer.status, c.status) << answer.body;
  }
  EXPECT_EQ(send(tcpTarget(service), HttpCall{"GET", kPath, "", {}}).status, 405);
  // Nothing of that reached a token: alice still accepts her passcode.
  EXPECT_EQ(send(tcpTarget(service),
                 radiusCall(papBody("alice", passcodeOf(kSeedHex, kNowStep)).dump()))
                .status,
            204);
  EXPECT_EQ(stopService(service, SIGTERM), 0);
}

}  // namespace
}  // namespace quorvin::test
