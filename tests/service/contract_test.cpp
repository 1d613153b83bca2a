// The API's contract, version 1, as a front end sees it over real HTTP: the
// results of verifications and every kind of bad request with its status.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "service_fixture.h"

namespace quorvin::test {
namespace {

class ServiceResults : public ServiceTest {};
INSTANTIATE_TEST_SUITE_P(Stores, ServiceResults, storeBackends(), backendName);

TEST_P(ServiceResults, EachResultOfTheContract) {
  issue("alice");
  issue("bob");
  issue("carol");
  // A row whose record text opens under no key.
  sql("INSERT INTO tokens (id, record_text) VALUES ('dave', $1)",
      {store::sqlText(std::string(408, 'A'))});
  ServiceProcess service = startService({}, {"QUORVIN_THROTTLE_FAILURES=2"});
  const Target tcp = tcpTarget(service);
  const Target local = unixTarget(service);
  const std::string now = passcodeOf(kSeedHex, kNowStep);
  struct Case {
    const char* name;
    HttpCall call;
    const char* result;
  };
  HttpCall hashed = verifyCall("bob", hashedPasscodeOf(now));
  hashed.body = nlohmann::json{{"token", "bob"}, {"passcode", hashedPasscodeOf(now)}, {"hashed", true}}.dump();
  HttpCall narrow = verifyCall("carol", passcodeOf(kSeedHex, kNowStep + 2));
  narrow.body = nlohmann::json{{"token", "carol"},
                               {"passcode", passcodeOf(kSeedHex, kNowStep + 2)},
                               {"window", -1}}
                    .dump();
  const std::vector<Case> cases{
      {"accepted", verifyCall("alice", now), "accepted"},
      {"replayed", verifyCall("alice", now), "rejected"},
      {"hashed", hashed, "accepted"},
      {"outside a narrow window", narrow, "rejected"},
      {"resynchronised far ahead", verifyCall("carol", passcodeOf(kSeedHex, kNowStep + 300), "/v1/sync"),
       "accepted"},
      {"unknown token", verifyCall("erin", now), "unknown"},
      {"damaged record", verifyCall("dave", now), "damaged"},
      {"malformed passcode", verifyCall("alice", "12ab"), "rejected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const Target& target : {tcp}) {
      const HttpAnswer answer = send(target, c.call);
      EXPECT_EQ(answer.status, 200) << answer.body;
      EXPECT_EQ(resultOf(answer), c.result) << answer.body;
    }
  }
  // Two failures in a row throttle alice: refused, with the seconds to wait.
  const HttpAnswer refused = send(local, verifyCall("alice", "00000000"));
  EXPECT_EQ(resultOf(refused), "refused") << refused.body;
  const auto body = nlohmann::json::parse(refused.body, nullptr, false);
  ASSERT_TRUE(body.is_object() && body.contains("retry_after")) << refused.body;
  EXPECT_GE(body["retry_after"].get<int64_t>(), 1);

  EXPECT_EQ(stopService(service, SIGTERM), 0);
}

// "pin" is a field of its own beside the passcode; a wrong PIN and a wrong
// passcode get the one answer, and PINs can be required of every token.
TEST_P(ServiceResults, PinAsAFieldOfItsOwn) {
  issue("alice");
  issue("bob");
  ASSERT_EQ(run({"pin", "set", "alice"}, "2468\n").status, 0);
  ServiceProcess service = startService({"--require-pin"}, {});
  const auto call = [](const std::string& token, const std::string& passcode, const char* pin) {
    HttpCall made = verifyCall(token, passcode);
    nlohmann::json body{{"token", token}, {"passcode", passcode}};
    if (pin != nullptr) body["pin"] = pin;
    made.body = body.dump();
    return made;
  };
  const std::string now = passcodeOf(kSeedHex, kNowStep);
  const std::string wrong = now == "00000000" ? "11111111" : "00000000";
  const struct {
    const char* name;
    HttpCall call;
    const char* result;
  } cases[] = {
      {"PIN and passcode", call("alice", now, "2468"), "accepted"},
      {"a wrong PIN", call("alice", passcodeOf(kSeedHex, kNowStep + 1), "1357"), "rejected"},
      {"a wrong passcode", call("alice", wrong, "2468"), "rejected"},
      {"no PIN", call("alice", passcodeOf(kSeedHex, kNowStep + 2), nullptr), "rejected"},
      {"a token without a PIN", call("bob", now, nullptr), "rejected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpAnswer answer = send(tcpTarget(service), c.call);
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.body, c.result == std::string("accepted") ? R"({"result":"accepted"})"
                                                               : R"({"result":"rejected"})");
  }
  EXPECT_EQ(stopService(service, SIGTERM), 0);
  const std::string log = run({"log", "alice"}).out;
  for (const char* reason : {"wrong PIN", "no match"})
    EXPECT_NE(log.find(reason), std::string::npos) << reason << "\n" << log;
  EXPECT_NE(run({"log", "bob"}).out.find("no PIN set"), std::string::npos);
  EXPECT_EQ(readFile(service.logPath).find("2468"), std::string::npos) << "the PIN in the log";
}

TEST_F(SqliteServiceTest, BadRequestsGetTheirStatus) {
  issue("alice");
  ServiceProcess service = startService();
  const std::string good = R"({"token": "nobody", "passcode": "12345678"})";
  const std::string json = "Content-Type: application/json";
  struct Case {
    const char* name;
    std::string method;
    std::string path;
    std::vector<std::string> headers;
    std::string body;
    std::string bearer;  // over TCP; "-" for the Unix socket
    long status;
  };
  const std::string secret = secret_;
  // clang-format off
  const std::vector<Case> cases{
      {"well formed, TCP", "POST", "/v1/verify", {json}, good, secret, 200},
      {"well formed, Unix socket", "POST", "/v1/verify", {json}, good, "-", 200},
      {"content type with parameters", "POST", "/v1/verify", {"Content-Type: Application/JSON; charset=utf-8"}, good, secret, 200},
      {"every optional field", "POST", "/v1/sync", {json}, R"({"token":"nobody","passcode":"12345678","pin":"2468","hashed":false,"window":-2147483648})", secret, 200},
      {"pin a number", "POST", "/v1/verify", {json}, R"({"token": "nobody", "passcode": "12345678", "pin": 2468})", secret, 400},
      // What was typed at one prompt, for the service to split; never beside
      // the fields it stands for.
      {"typed", "POST", "/v1/verify", {json}, R"({"user": "nobody", "typed": "2468123456"})", secret, 200},
      {"typed, a state", "POST", "/v1/verify", {json}, R"({"token": "nobody", "typed": "123456", "state": "00"})", secret, 200},
      {"typed and passcode", "POST", "/v1/verify", {json}, R"({"token": "nobody", "typed": "123456", "passcode": "12345678"})", secret, 400},
      {"typed and a pin", "POST", "/v1/verify", {json}, R"({"token": "nobody", "typed": "2468123456", "pin": "2468"})", secret, 400},
      {"typed and an empty pin", "POST", "/v1/verify", {json}, R"({"token": "nobody", "typed": "123456", "pin": ""})", secret, 400},
      {"typed, hashed", "POST", "/v1/verify", {json}, R"({"token": "nobody", "typed": "123456", "hashed": true})", secret, 400},
      {"typed a number", "POST", "/v1/verify", {json}, R"({"token": "nobody", "typed": 123456})", secret, 400},
      {"typed empty", "POST", "/v1/verify", {json}, R"({"token": "nobody", "typed": ""})", secret, 400},
      {"pin with a NUL", "POST", "/v1/verify", {json}, R"({"token": "nobody", "passcode": "12345678", "pin": "24\u000068"})", secret, 400},
      {"pin too long", "POST", "/v1/verify", {json}, R"({"token": "nobody", "passcode": "12345678", "pin": ")" + std::string(65, '1') + R"("})", secret, 400},
      {"pin on a confirmation", "POST", "/v1/enrol/confirm", {json}, R"({"token": "nobody", "passcode": "12345678", "pin": "2468"})", secret, 400},
      {"no secret", "POST", "/v1/verify", {json}, good, "", 401},
      {"wrong secret", "POST", "/v1/verify", {json}, good, secret + "x", 401},
      {"secret's prefix", "POST", "/v1/verify", {json}, good, secret.substr(0, 8), 401},
      {"basic scheme", "POST", "/v1/verify", {json, "Authorization: Basic " + secret}, good, "", 401},
      {"no secret on an unknown path", "GET", "/nope", {}, "", "", 401},
      {"not JSON", "POST", "/v1/verify", {json}, "token=alice&passcode=1", secret, 400},
      {"truncated", "POST", "/v1/verify", {json}, R"({"token": "nobody", "passcode": "1234)", secret, 400},
      {"empty body", "POST", "/v1/verify", {json}, "", secret, 400},
      {"array", "POST", "/v1/verify", {json}, "[]", secret, 400},
      {"string", "POST", "/v1/verify", {json}, R"("nobody")", secret, 400},
      {"missing passcode", "POST", "/v1/verify", {json}, R"({"token": "nobody"})", secret, 400},
      {"missing token", "POST", "/v1/verify", {json}, R"({"passcode": "12345678"})", secret, 400},
      {"token a number", "POST", "/v1/verify", {json}, R"({"token": 7, "passcode": "12345678"})", secret, 400},
      {"passcode a number", "POST", "/v1/verify", {json}, R"({"token": "nobody", "passcode": 12345678})", secret, 400},
      {"hashed a string", "POST", "/v1/verify", {json}, R"({"token": "nobody", "passcode": "12345678", "hashed": "yes"})", secret, 400},
      {"window a fraction", "POST", "/v1/verify", {json}, R"({"token": "nobody", "passcode": "12345678", "window": 1.5})", secret, 400},
      {"window in exponent form", "POST", "/v1/verify", {json}, R"({"token": "nobody", "passcode": "12345678", "window": 1e3})", secret, 400},
      {"window past 32 bits", "POST", "/v1/verify", {json}, R"({"token": "nobody", "passcode": "12345678", "window": 2147483648})", secret, 400},
      {"window huge", "POST", "/v1/verify", {json}, R"({"token": "nobody", "passcode": "12345678", "window": 123456789012345678901234567890})", secret, 400},
      {"window null", "POST", "/v1/verify", {json}, R"({"token": "nobody", "passcode": "12345678", "window": null})", secret, 400},
      {"nested object", "POST", "/v1/verify", {json}, R"({"token": {"id": "nobody"}, "passcode": "12345678"})", secret, 400},
      {"nested array", "POST", "/v1/verify", {json}, R"({"token": "nobody", "passcode": ["12345678"]})", secret, 400},
      {"deep nesting", "POST", "/v1/verify", {json}, std::string(2000, '[') + std::string(2000, ']'), secret, 400},
      {"unknown field", "POST", "/v1/verify", {json}, R"({"token": "nobody", "passcode": "12345678", "user": "x"})", secret, 400},
      {"field twice", "POST", "/v1/verify", {json}, R"({"token": "nobody", "passcode": "12345678", "token": "alice"})", secret, 400},
      {"token with a quote", "POST", "/v1/verify", {json}, R"({"token": "ali\"ce", "passcode": "12345678"})", secret, 400},
      {"token with a slash", "POST", "/v1/verify", {json}, R"({"token": "../alice", "passcode": "12345678"})", secret, 400},
      {"token with a newline", "POST", "/v1/verify", {json}, R"({"token": "alice\nx", "passcode": "12345678"})", secret, 400},
      {"token with a NUL", "POST", "/v1/verify", {json}, R"({"token": "alice\u0000", "passcode": "12345678"})", secret, 400},
      {"token too long", "POST", "/v1/verify", {json}, R"({"token": ")" + std::string(129, 'a') + R"(", "passcode": "12345678"})", secret, 400},
      {"token empty", "POST", "/v1/verify", {json}, R"({"token": "", "passcode": "12345678"})", secret, 400},
      {"invalid UTF-8", "POST", "/v1/verify", {json}, "{\"token\": \"nobody\", \"passcode\": \"\xff\xfe\"}", secret, 400},
      {"text content type", "POST", "/v1/verify", {"Content-Type: text/plain"}, good, secret, 415},
      {"form content type", "POST", "/v1/verify", {"Content-Type: application/x-www-form-urlencoded"}, good, secret, 415},
      {"no content type", "POST", "/v1/verify", {"Content-Type:"}, good, secret, 415},
      {"JSON-like content type", "POST", "/v1/verify", {"Content-Type: application/jsonx"}, good, secret, 415},
      {"body over 4 KiB", "POST", "/v1/verify", {json}, R"({"token": "nobody", "passcode": ")" + std::string(5000, '1') + "\"}", secret, 413},
      {"body over 4 KiB, Unix socket", "POST", "/v1/sync", {json}, std::string(100000, ' ') + good, "-", 413},
      {"GET verify", "GET", "/v1/verify", {}, "", secret, 405},
      {"PUT sync", "PUT", "/v1/sync", {json}, good, secret, 405},
      {"POST health", "POST", "/v1/health", {json}, good, secret, 405},
      {"DELETE metrics", "DELETE", "/metrics", {}, "", secret, 405},
      {"unknown version", "POST", "/v2/verify", {json}, good, secret, 404},
      {"trailing slash", "POST", "/v1/verify/", {json}, good, secret, 404},
      {"root", "GET", "/", {}, "", secret, 404},
      {"query string", "GET", "/v1/health?x=1", {}, "", secret, 200},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Target target = c.bearer == "-" ? unixTarget(service) : Target{&service, true, c.bearer};
    HttpCall call{c.method, c.path, c.body, c.headers};
    // The service answers 413 before the body is sent: only a client that
    // reads while it writes, as curl does when it can, is sure to see it.
    const HttpAnswer answer = c.status == 413 ? sendStreamed(target, call) : send(target, call);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    const auto body = nlohmann::json::parse(answer.body, nullptr, false);
    if (c.status != 200) {
      ASSERT_TRUE(body.is_object() && body.contains("error")) << answer.body;
      EXPECT_TRUE(body["error"].is_string());
    }
    if (c.status == 401) {
      EXPECT_NE(answer.headers.find("WWW-Authenticate: Bearer"), std::string::npos);
    }
    if (c.status == 405) {
      EXPECT_NE(answer.headers.find("Allow: "), std::string::npos);
    }
  }
  // Nothing of that reached the store: alice still accepts her passcode.
  EXPECT_EQ(resultOf(send(tcpTarget(service), verifyCall("alice", passcodeOf(kSeedHex, kNowStep)))),
            "accepted");
  EXPECT_EQ(stopService(service, SIGTERM), 0);
}

// A client still writing a body the service will not take reads its 413: the
// service stops reading, answers, and drains what comes after the answer,
// until the client closes or a bound has passed, over either kind of socket.
TEST_F(SqliteServiceTest, OverlongBodyIsDrainedAfterTheAnswerThenCut) {
  issue("alice");
  ServiceProcess service = startService();
  for (const Target& target : {tcpTarget(service), unixTarget(service)}) {
    SCOPED_TRACE(target.tcp ? "TCP" : "Unix socket");
    // Announce 64 MiB, send none of it, read the whole answer first.
    const int fd = connectTo(target);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    std::string head = "POST /v1/verify HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                       "Content-Length: 67108864\r\n";
    if (target.tcp) head += "Authorization: Bearer " + secret_ + "\r\n";
    head += "\r\n";
    ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    std::string answer;
    char buffer[4096];
    for (ssize_t got; (got = recv(fd, buffer, sizeof buffer, 0)) > 0;)
      answer.append(buffer, static_cast<std::size_t>(got));
    EXPECT_EQ(answer.rfind("HTTP/1.1 413 ", 0), 0u) << answer;
    // The answer is followed by the end of the stream, yet the service keeps
    // taking the body: far more than any socket buffer holds goes through.
    const std::string chunk(64 * 1024, ' ');
    std::size_t taken = 0;
    while (taken < 4 * 1024 * 1024) {
      const ssize_t put = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
      ASSERT_GT(put, 0) << "cut off after " << taken << " bytes: " << std::strerror(errno);
      taken += static_cast<std::size_t>(put);
    }
    // A client that never stops is cut off once the bound has passed.
    const auto start = std::chrono::steady_clock::now();
    while (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0 &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(60))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60)) << "never cut off";
    close(fd);
  }
  // Still serving.
  EXPECT_EQ(send(unixTarget(service), {"GET", "/v1/health", "", {}}).status, 200);
  EXPECT_EQ(stopService(service, SIGTERM), 0);
}

// A passcode is all of its text: one cut short by a NUL, or with more after
// its digits, is a malformed passcode on every route, never its prefix.
TEST_F(SqliteServiceTest, APasscodeWithMoreAfterItIsRejected) {
  issue("alice");
  ServiceProcess service = startService();
  const std::string valid = passcodeOf(kSeedHex, kNowStep);
  const auto radius = [&](const std::string& password) {
    HttpCall call;
    call.path = "/v1/radius/authenticate";
    call.body = R"({"User-Name": {"type": "string", "value": ["alice"]}, "User-Password": {"type": "string", "value": [")" +
                password + R"("]}})";
    return send(tcpTarget(service), call).status;
  };
  for (const std::string& tail : {std::string("\\u0000junk"), std::string("\\u0000"), std::string("0")}) {
    SCOPED_TRACE(tail);
    HttpCall call = verifyCall("alice", "X");
    call.body = R"({"token": "alice", "passcode": ")" + valid + tail + R"("})";
    EXPECT_EQ(resultOf(send(tcpTarget(service), call)), "rejected");
    EXPECT_EQ(radius(valid + tail), 401);
  }
  // The passcode itself was never taken.
  EXPECT_EQ(resultOf(send(tcpTarget(service), verifyCall("alice", valid))), "accepted");
  EXPECT_EQ(stopService(service, SIGTERM), 0);
  EXPECT_NE(run({"log", "alice"}).out.find("malformed"), std::string::npos);
}

TEST_F(SqliteServiceTest, HealthAndMetrics) {
  issue("alice");
  ServiceProcess service = startService();
  const HttpAnswer health = send(tcpTarget(service), {"GET", "/v1/health", "", {}});
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"status":"ok"})");
  send(tcpTarget(service), verifyCall("alice", passcodeOf(kSeedHex, kNowStep)));
  send(tcpTarget(service), verifyCall("alice", passcodeOf(kSeedHex, kNowStep)));
  const HttpAnswer metrics = send(tcpTarget(service), {"GET", "/metrics", "", {}});
  EXPECT_EQ(metrics.status, 200);
  EXPECT_NE(metrics.headers.find("Content-Type: text/plain; version=0.0.4"), std::string::npos);
  for (const char* line : {
           "quorvin_verifications_total{export=\"athn\",result=\"accepted\"} 1\n",
           "quorvin_verifications_total{export=\"athn\",result=\"rejected\"} 1\n",
           "quorvin_verifications_total{export=\"sync\",result=\"accepted\"} 0\n",
           "quorvin_request_duration_seconds_bucket{le=\"+Inf\"}",
           "quorvin_store_transaction_duration_seconds_count 3\n",
           // The health check's transaction holds no verification.
           "quorvin_batch_size_count 2\n",
           "quorvin_batch_size_bucket{le=\"1\"}",
           "quorvin_build_info{version=",
       })
    EXPECT_NE(metrics.body.find(line), std::string::npos) << line << " in\n" << metrics.body;
  // At least the connection that asks; closed ones may not be counted out yet.
  const auto open = metrics.body.find("\nquorvin_open_connections ");
  ASSERT_NE(open, std::string::npos);
  EXPECT_GE(std::stoi(metrics.body.substr(open + 26)), 1);
  EXPECT_EQ(stopService(service, SIGTERM), 0);
}

// What stops the service from starting: each gives exit status 2 and one line
// that names the fault.
TEST_F(SqliteServiceTest, RefusesToStartWithoutWhatItNeeds) {
  issue("alice");
  const std::string sock = "unix:" + scratch_.file("s.sock");
  const std::string openSecret = scratch_.file("open.secret");
  writeFile(openSecret, secret_ + "\n");
  chmod(openSecret.c_str(), 0644);
  const std::string shortSecret = scratch_.file("short.secret");
  writeFile(shortSecret, "tooshort\n");
  chmod(shortSecret.c_str(), 0600);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    const char* says;
  };
  const std::vector<Case> cases{
      {"no listener", {"serve"}, {}, "no listener"},
      {"off loopback without TLS", {"serve", "--listen", "0.0.0.0:0", "--client-secret-file", secretFile_}, {}, "--tls-cert"},
      {"TCP without a secret", {"serve", "--listen", "127.0.0.1:0"}, {}, "--client-secret-file"},
      {"secret readable by others", {"serve", "--listen", sock, "--client-secret-file", openSecret}, {}, "is not private"},
      {"secret too short", {"serve", "--listen", sock, "--client-secret-file", shortSecret}, {}, "at least 16"},
      {"secret missing", {"serve", "--listen", sock, "--client-secret-file", scratch_.file("nope")}, {}, "does not exist"},
      {"host name", {"serve", "--listen", "localhost:8080"}, {}, "IPV4:PORT"},
      {"port too large", {"serve", "--listen", "127.0.0.1:65536"}, {}, "IPV4:PORT"},
      {"TLS certificate without key", {"serve", "--listen", sock, "--tls-cert", secretFile_}, {}, "go together"},
      {"store's folder missing", {"serve", "--listen", sock}, {"QUORVIN_STORE=" + scratch_.file("none/none.db")}, "none/none.db"},
      {"no key", {"serve", "--listen", sock}, {"QUORVIN_RECORD_KEY_FILE=" + scratch_.file("none.key")}, "record key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolRun run = runWith(c.env, c.args);
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    struct stat info {};
    EXPECT_NE(stat(scratch_.file("s.sock").c_str(), &info), 0) << "socket file left behind";
  }
}

}  // namespace
}  // namespace quorvin::test
