// The service's secrets discipline: what front ends send (passcodes plain and
// hashed, the client secret) and what the store holds (seeds) appear neither
// in the request log nor, except as sealed records and keyed digests, in the
// store; and TLS, which a listener off the loopback address must use.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <regex>

#include "service_fixture.h"

namespace quorvin::test {
namespace {

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

TEST_F(SqliteServiceTest, NoSecretReachesTheLogOrTheStore) {
  issue("alice");
  const ToolRun issued = run({"issue", "bob"});
  ASSERT_EQ(issued.status, 0) << issued.err;
  std::smatch seed;
  const std::regex hex64("[0-9A-Fa-f]{64}");
  ASSERT_TRUE(std::regex_search(issued.out, seed, hex64)) << issued.out;
  const std::string bobSeed = seed[0];
  const std::string bobCode = passcodeOf(bobSeed, kNowStep);

  ServiceProcess service = startService();
  const std::string aliceCode = passcodeOf(kSeedHex, kNowStep);
  const std::vector<std::string> wrong{"13572468", "97531864", "24681357"};
  auto hashedCall = [](const std::string& token, const std::string& passcode) {
    HttpCall call = verifyCall(token, passcode);
    call.body = nlohmann::json{{"token", token}, {"passcode", hashedPasscodeOf(passcode)},
                               {"hashed", true}}
                    .dump();
    return call;
  };
  EXPECT_EQ(resultOf(send(tcpTarget(service), verifyCall("alice", aliceCode))), "accepted");
  EXPECT_EQ(resultOf(send(unixTarget(service), verifyCall("alice", wrong[0]))), "rejected");
  EXPECT_EQ(resultOf(send(tcpTarget(service), hashedCall("bob", bobCode))), "accepted");
  EXPECT_EQ(resultOf(send(tcpTarget(service), hashedCall("bob", wrong[1]))), "rejected");
  EXPECT_EQ(resultOf(send(tcpTarget(service), verifyCall("carol", wrong[1], "/v1/sync"))), "unknown");
  // Refused requests that carry a passcode: a truncated body, a wrong field.
  HttpCall truncated = verifyCall("alice", wrong[2]);
  truncated.body.pop_back();
  EXPECT_EQ(send(tcpTarget(service), truncated).status, 400);
  HttpCall extra = verifyCall("alice", wrong[2]);
  extra.body = R"({"token": "alice", "passcode": ")" + wrong[2] + R"(", "seed": ")" + bobSeed + "\"}";
  EXPECT_EQ(send(tcpTarget(service), extra).status, 400);
  HttpCall inPath{"GET", "/v1/verify/alice/" + wrong[2], "", {}};
  EXPECT_EQ(send(tcpTarget(service), inPath).status, 404);
  EXPECT_EQ(send({&service, true, secret_ + "-not"}, verifyCall("alice", wrong[2])).status, 401);
  EXPECT_EQ(stopService(service, SIGTERM), 0);

  const std::string log = readFile(service.logPath);
  ASSERT_NE(log.find("token=alice status=200 result=accepted"), std::string::npos) << log;
  std::string store;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) store += readFile(store_ + suffix);
  std::vector<std::string> secrets{aliceCode, bobCode, secret_, lower(kSeedHex), lower(bobSeed)};
  for (const std::string& code : {aliceCode, bobCode, wrong[0], wrong[1], wrong[2]}) {
    secrets.push_back(code);
    secrets.push_back(hashedPasscodeOf(code));
  }
  for (const std::string& secret : secrets) {
    EXPECT_EQ(lower(log).find(lower(secret)), std::string::npos) << secret << " in the log:\n" << log;
    EXPECT_EQ(lower(store).find(lower(secret)), std::string::npos) << secret << " in the store";
  }
}

TEST_F(SqliteServiceTest, TlsListenerOffLoopbackAnswersOverTls) {
  issue("alice");
  const std::string cert = scratch_.file("cert.pem");
  const std::string key = scratch_.file("key.pem");
  const std::string make =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1"
      " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " + key + " -out " + cert +
      " >/dev/null 2>&1";
  ASSERT_EQ(std::system(make.c_str()), 0);
  chmod(key.c_str(), 0600);
  // All addresses: allowed because TLS is on; the test reaches it on 127.0.0.1.
  ServiceProcess service =
      startService({"--listen", "0.0.0.0:0", "--tls-cert", cert, "--tls-key", key});
  const std::string log = readFile(service.logPath);
  EXPECT_TRUE(std::regex_search(log, std::regex("listening on 0\\.0\\.0\\.0:[0-9]+ \\(TLS\\)"))) << log;
  Target tls{&service, true, secret_, cert};
  EXPECT_EQ(resultOf(send(tls, verifyCall("alice", passcodeOf(kSeedHex, kNowStep)))), "accepted");
  EXPECT_EQ(send(Target{&service, true, "", cert}, verifyCall("alice", "12345678")).status, 401);
  // Plain HTTP on the TLS port gets no answer that reads as a result.
  EXPECT_EQ(resultOf(send(tcpTarget(service), verifyCall("alice", "12345678"), 3)), "");
  // What a client can negotiate, asked with openssl s_client at its lowest
  // security level: TLS 1.3 and 1.2 with AEAD ciphers, nothing older or weaker.
  struct Offer {
    const char* options;
    const char* session;  // s_client's "New, ..." line
  };
  const std::vector<Offer> offers{
      {"-tls1_3", "New, TLSv1.3"},
      {"-tls1_2", "New, TLSv1.2"},
      {"-tls1", "New, (NONE)"},
      {"-tls1_1", "New, (NONE)"},
      {"-tls1_2 -cipher ECDHE-ECDSA-AES128-SHA:@SECLEVEL=0", "New, (NONE)"},
  };
  for (const Offer& offer : offers) {
    SCOPED_TRACE(offer.options);
    const std::string out = scratch_.file("s_client.out");
    const std::string command = std::string("echo | timeout 10 openssl s_client -connect 127.0.0.1:") +
                                std::to_string(service.port) + " " + offer.options +
                                (std::strstr(offer.options, "-cipher") ? "" : " -cipher DEFAULT:@SECLEVEL=0") +
                                " >" + out + " 2>&1";
    (void)std::system(command.c_str());
    EXPECT_NE(readFile(out).find(offer.session), std::string::npos) << readFile(out);
  }
  EXPECT_EQ(stopService(service, SIGTERM), 0);

  // The TLS key is a secret: a key file that others can read is refused.
  chmod(key.c_str(), 0644);
  const ToolRun refused = run({"serve", "--listen", "0.0.0.0:0", "--client-secret-file", secretFile_,
                               "--tls-cert", cert, "--tls-key", key});
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find("is not private"), std::string::npos) << refused.err;
}

}  // namespace
}  // namespace quorvin::test
