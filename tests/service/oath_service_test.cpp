// Standard OATH tokens through the running service, with Debian's oathtool
// as the independent client: its TOTP codes (SHA-1, SHA-256, SHA-512; 6 and
// 8 digits; 30 and 60 s) and HOTP codes accepted once by POST /v1/verify; an
// enrolment's otpauth:// QR code read by zbarimg and its secret fed to
// oathtool, the code confirming the token; and each import format, end to
// end, with its refusals.
#include <array>
#include <cstdio>
#include <fstream>
#include <csignal>
#include <iterator>
#include <regex>

#include <nlohmann/json.hpp>

#include "service_fixture.h"

namespace quorvin::test {
namespace {

constexpr char kSecretHex[] = "3132333435363738393031323334353637383930";

std::string output(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r")) {
    std::array<char, 512> buffer{};
    while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) out += buffer.data();
    pclose(pipe);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

bool have(const char* program) {
  return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

class OathService : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    if (IsSkipped()) return;
    if (!have("oathtool")) GTEST_SKIP() << "oathtool not installed";
  }

  void write(const std::string& name, const std::string& text) {
    std::ofstream(scratch_.file(name)) << text;
  }
};
INSTANTIATE_TEST_SUITE_P(Stores, OathService, storeBackends(), backendName);

TEST_P(OathService, OathtoolCodesAreAcceptedOnceThroughTheService) {
  struct Case {
    const char* token;
    std::vector<std::string> issue;  // after --kind
    std::string oathtool;
  };
  const std::string now = " --now=@" + std::to_string(kNow) + " ";
  const std::vector<Case> cases{
      {"s1", {"totp"}, "oathtool --totp=sha1" + now},
      {"s256", {"totp", "--algorithm", "sha256", "--digits", "8"},
       "oathtool --totp=sha256 --digits=8" + now},
      {"s512", {"totp", "--algorithm", "sha512", "--period", "60"},
       "oathtool --totp=sha512 --time-step-size=60s" + now},
      {"s1x8", {"totp", "--digits", "8", "--period", "60"},
       "oathtool --totp=sha1 --digits=8 --time-step-size=60s" + now},
      {"hotp", {"hotp"}, "oathtool --hotp --counter=2 "},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"issue", c.token, "--kind"};
    args.insert(args.end(), c.issue.begin(), c.issue.end());
    args.insert(args.end(), {"--seed", "-"});
    const ToolRun r = run(args, std::string(kSecretHex) + "\n");
    ASSERT_EQ(r.status, 0) << r.err;
  }
  ServiceProcess service = startService();
  const Target target = unixTarget(service);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    const std::string code = output(c.oathtool + kSecretHex);
    ASSERT_FALSE(code.empty());
    EXPECT_EQ(resultOf(send(target, verifyCall(c.token, code))), "accepted");
    EXPECT_EQ(resultOf(send(target, verifyCall(c.token, code))), "rejected");
    // The tool shows the code the token shows (HOTP: the next one, past 2).
    if (std::string(c.token) != "hotp") {
      EXPECT_EQ(run({"code", c.token}).out, code + "\n");
    }
  }
  EXPECT_EQ(run({"code", "hotp"}).out, output("oathtool --hotp --counter=3 " + std::string(kSecretHex)) + "\n");
  // RADIUS passes what the person typed: a 6-digit HOTP code, without a
  // PIN, is taken whole and accepted once.
  HttpCall radius;
  radius.path = "/v1/radius/authenticate";
  const std::string next = output("oathtool --hotp --counter=3 " + std::string(kSecretHex));
  radius.body = "{\"User-Name\":{\"type\":\"string\",\"value\":[\"hotp\"]},"
                "\"User-Password\":{\"type\":\"string\",\"value\":[\"" + next + "\"]}}";
  EXPECT_EQ(send(tcpTarget(service), radius).status, 204);  // an acceptance
  EXPECT_EQ(send(tcpTarget(service), radius).status, 401);
  // The tool never loads the OATH codes' libcrypto: it hands a verification
  // that reaches an OATH token over to quorvin-oath, which judges it as the
  // service does (the code just accepted is a replay; the next one passes
  // once), the passcode read from standard input there, never called
  // damaged. The same for a user who owns one.
  const ToolRun replay = run({"verify", "s1", output(cases[0].oathtool + kSecretHex)});
  EXPECT_EQ(replay.status, 1) << replay.err;
  EXPECT_EQ(replay.out, "rejected\n");
  const std::string later = output("oathtool --totp=sha1 --now=@" + std::to_string(kNow + 30) +
                                   " " + kSecretHex);
  const ToolRun fresh = run({"verify", "s1", "-"}, later + "\n");
  EXPECT_EQ(fresh.status, 0) << fresh.err;
  EXPECT_EQ(fresh.out, "accepted\n");
  EXPECT_EQ(run({"verify", "s1", later}).out, "rejected\n");
  ASSERT_EQ(run({"assign", "s256", "ola"}).status, 0);
  const std::string s256 = output("oathtool --totp=sha256 --digits=8 --now=@" +
                                  std::to_string(kNow + 30) + " " + kSecretHex);
  const ToolRun user = run({"verify", "ola", s256, "--as-user"});
  EXPECT_EQ(user.out, "accepted\n") << user.err;
  for (const ToolRun& r : {replay, fresh, user}) EXPECT_EQ(r.err.find("damaged"), std::string::npos);
  // A Quorvin token beside them keeps its 8-digit passcodes.
  issue("q");
  const std::string passcode = run({"code", "q"}).out.substr(0, 8);
  EXPECT_EQ(resultOf(send(target, verifyCall("q", passcode))), "accepted");
}

TEST_P(OathService, EnrolmentQrCodeReadByZbarimgConfirmsWithOathtool) {
  if (!have("zbarimg")) GTEST_SKIP() << "zbarimg not installed";
  const std::string png = scratch_.file("alice.png");
  const ToolRun r = runWith({"QUORVIN_OATH_ISSUER=Example Corp"},
                            {"enrol", "alice", "--kind", "totp", "--algorithm", "sha256",
                             "--label", "alice@example.org", "--qr-out", png});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string uri = output("zbarimg -q --raw " + png);
  EXPECT_EQ(uri + "\n", r.out);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      uri, m, std::regex("^otpauth://totp/Example%20Corp:alice%40example\\.org\\?secret=([A-Z2-7]+)"
                         "&issuer=Example%20Corp&algorithm=SHA256&digits=6&period=30$")))
      << uri;
  const std::string code =
      output("oathtool --totp=sha256 -b --now=@" + std::to_string(kNow) + " " + m[1].str());
  ServiceProcess service = startService();
  const Target target = unixTarget(service);
  EXPECT_EQ(resultOf(send(target, verifyCall("alice", code))), "rejected");  // pending
  const std::string next =
      output("oathtool --totp=sha256 -b --now=@" + std::to_string(kNow + 30) + " " + m[1].str());
  EXPECT_EQ(resultOf(send(target, verifyCall("alice", next, "/v1/enrol/confirm"))), "confirmed");
  EXPECT_EQ(resultOf(send(target, verifyCall("alice", next))), "rejected");
}

TEST_P(OathService, EachImportFormatEndToEndWithItsRefusals) {
  // pam_oath's users file: an HOTP user at counter 4, a TOTP user with a PIN.
  write("users", std::string("HOTP bob - ") + kSecretHex + " 4\n" +
                     "HOTP/T30 carol 4711 " + kSecretHex + "\n");
  // A file with a bad line imports nothing and names it.
  write("users-bad", std::string("HOTP dave - ") + kSecretHex + " 0\nHOTP/T30 erin - xyz\n");
  write("ga", "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ\n\" TOTP_AUTH\n\" DISALLOW_REUSE\n12345678\n"
             "90817263\n");
  write("uris", "otpauth://hotp/Acme:frank?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ&counter=7\n");
  write("uris-bad", "otpauth://hotp/Acme:gina?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ&counter=7\n"
                    "otpauth://totp/harry?digits=6\n");
  const std::string pskc = std::string(QUORVIN_TEST_DATA_DIR) + "/pskc/rfc6030_figure3.xml";
  const std::string encrypted = std::string(QUORVIN_TEST_DATA_DIR) + "/pskc/rfc6030_figure6.xml";
  write("psk", "12345678901234567890123456789012\n");
  write("wrong-psk", "00000000000000000000000000000000\n");

  const ToolRun bad = run({"import", "--format", "oath-usersfile", scratch_.file("users-bad")});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("line 2"), std::string::npos) << bad.err;
  const ToolRun badUris = run({"import", "--format", "otpauth", scratch_.file("uris-bad")});
  EXPECT_EQ(badUris.status, 2);
  EXPECT_NE(badUris.err.find("line 2"), std::string::npos) << badUris.err;
  EXPECT_EQ(run({"import", "--format", "google-authenticator", scratch_.file("ga")}).status, 2);
  EXPECT_EQ(run({"list"}).out, "");

  EXPECT_EQ(run({"import", "--format", "oath-usersfile", scratch_.file("users")}).status, 0);
  const ToolRun ga =
      run({"import", "--format", "google-authenticator", "--user", "ivy", scratch_.file("ga")});
  EXPECT_EQ(ga.status, 0) << ga.err;
  EXPECT_NE(ga.out.find("imported 2 scratch codes as backup codes"), std::string::npos) << ga.out;
  EXPECT_EQ(run({"import", "--format", "otpauth", scratch_.file("uris")}).status, 0);
  EXPECT_EQ(run({"import", "--format", "pskc", pskc}).status, 0);
  // The same file again: every token exists, nothing imported; an encrypted
  // container under another pre-shared key fails its MAC.
  EXPECT_EQ(run({"import", "--format", "pskc", pskc}).status, 2);
  const ToolRun wrongKey = run({"import", "--format", "pskc", "--psk-file",
                                scratch_.file("wrong-psk"), encrypted});
  EXPECT_EQ(wrongKey.status, 2);
  EXPECT_NE(wrongKey.err.find("nothing imported"), std::string::npos);
  EXPECT_EQ(run({"import", "--format", "pskc", "--psk-file", scratch_.file("psk"), encrypted}).err,
            "quorvin import: token 12345678 already exists; nothing imported\n");

  ServiceProcess service = startService();
  const Target target = unixTarget(service);
  const std::string hex(kSecretHex);
  const std::string totp = output("oathtool --totp --now=@" + std::to_string(kNow) + " " + hex);
  EXPECT_EQ(resultOf(send(target, verifyCall("bob", output("oathtool --hotp --counter=3 " + hex)))),
            "rejected");
  EXPECT_EQ(resultOf(send(target, verifyCall("bob", output("oathtool --hotp --counter=4 " + hex)))),
            "accepted");
  EXPECT_EQ(resultOf(send(target, verifyCallWith("carol", totp, "pin", "4711"))), "accepted");
  EXPECT_EQ(resultOf(send(target, verifyCall("ivy", totp))), "accepted");
  // The file's scratch codes are ivy's backup codes: each logs in once and
  // only once, as a passcode alone or typed whole for the service to split.
  for (const char* field : {"passcode", "typed"}) {
    SCOPED_TRACE(field);
    HttpCall scratch = verifyCall("ivy", "");
    const std::string code = field == std::string("passcode") ? "12345678" : "90817263";
    scratch.body = nlohmann::json{{"user", "ivy"}, {field, code}}.dump();
    EXPECT_EQ(resultOf(send(target, scratch)), "accepted");
    EXPECT_EQ(resultOf(send(target, scratch)), "rejected");
  }
  EXPECT_NE(run({"log", "ivy"}).out.find("backup code"), std::string::npos);
  EXPECT_EQ(resultOf(send(target, verifyCall("frank", output("oathtool --hotp --counter=7 " + hex)))),
            "accepted");
  // RFC 6030 figure 3: an 8-digit HOTP key at counter 0.
  EXPECT_EQ(resultOf(send(target, verifyCall("12345678", output("oathtool --hotp --digits=8 --counter=0 " + hex)))),
            "accepted");
}

}  // namespace
}  // namespace quorvin::test

namespace quorvin::test {
namespace {

// A key rotation reseals the OATH tokens' records with the Quorvin tokens':
// after it, under the new key, both still log in.
TEST_P(OathService, KeyRotationResealsOathRecords) {
  ASSERT_EQ(run({"issue", "t", "--kind", "totp", "--seed", "-"}, std::string(kSecretHex) + "\n").status, 0);
  issue("q");
  const std::string newKey = scratch_.file("new.key");
  ASSERT_EQ(run({"keygen", "--out", newKey}).status, 0);
  const ToolRun rekey = run({"rekey", "--new-key-file", newKey});
  ASSERT_EQ(rekey.status, 0) << rekey.err;
  EXPECT_NE(rekey.out.find("resealed 2 records, left 0"), std::string::npos) << rekey.out;
  const std::string keySetting = "QUORVIN_RECORD_KEY_FILE=" + newKey;
  EXPECT_EQ(runWith({keySetting}, {"key", "status"}).out.substr(0, 24), "current key   2 records\n");
  ServiceProcess service = startService({"--key-file", newKey});
  const Target target = unixTarget(service);
  const std::string code = output("oathtool --totp --now=@" + std::to_string(kNow) + " " + kSecretHex);
  EXPECT_EQ(resultOf(send(target, verifyCall("t", code))), "accepted");
  const std::string passcode = runWith({keySetting}, {"code", "q"}).out.substr(0, 8);
  EXPECT_EQ(resultOf(send(target, verifyCall("q", passcode))), "accepted");
}

}  // namespace
}  // namespace quorvin::test

namespace quorvin::test {
namespace {

// Export lines carry an OATH token's sealed record and state as they carry
// a Quorvin token's: exported, deleted and imported again, it logs in where
// it left off, its spent code still a replay.
TEST_P(OathService, ExportLinesCarryOathTokens) {
  ASSERT_EQ(run({"issue", "h", "--kind", "hotp", "--seed", "-"}, std::string(kSecretHex) + "\n").status, 0);
  issue("q");
  const std::string hex(kSecretHex);
  {
    ServiceProcess service = startService();
    EXPECT_EQ(resultOf(send(unixTarget(service), verifyCall("h", output("oathtool --hotp --counter=4 " + hex)))),
              "accepted");
    stopService(service, SIGTERM);
  }
  const std::string lines = scratch_.file("tokens.export");
  ASSERT_EQ(run({"export", "--out", lines}).status, 0);
  ASSERT_EQ(run({"delete", "h"}).status, 0);
  ASSERT_EQ(run({"delete", "q"}).status, 0);
  const ToolRun imported = run({"import", lines});
  ASSERT_EQ(imported.status, 0) << imported.err;
  ServiceProcess service = startService();
  const Target target = unixTarget(service);
  EXPECT_EQ(resultOf(send(target, verifyCall("h", output("oathtool --hotp --counter=4 " + hex)))), "rejected");
  EXPECT_EQ(resultOf(send(target, verifyCall("h", output("oathtool --hotp --counter=5 " + hex)))), "accepted");
  // A line whose OATH record was changed imports nothing.
  std::ifstream in(lines);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t at = text.find("oath1:") + 10;
  text[at] = text[at] == 'A' ? 'B' : 'A';
  write("changed.export", text);
  ASSERT_EQ(run({"delete", "h"}).status, 0);
  ASSERT_EQ(run({"delete", "q"}).status, 0);
  const ToolRun changed = run({"import", scratch_.file("changed.export")});
  EXPECT_EQ(changed.status, 2);
  EXPECT_NE(changed.err.find("does not open under the record key"), std::string::npos) << changed.err;
}

}  // namespace
}  // namespace quorvin::test

namespace quorvin::test {
namespace {

// A google-authenticator file's scratch codes join the user's backup codes,
// checked before anything is written: beyond 20 together, nothing is
// imported, neither the token nor a code.
TEST_P(OathService, ScratchCodesBeyondTheMostAUserHoldsImportNothing) {
  issue("zoe-key");
  ASSERT_EQ(run({"assign", "zoe-key", "zoe"}).status, 0);
  ASSERT_EQ(run({"backup-codes", "zoe", "--count", "15"}).status, 0);
  const std::string listed = run({"list"}).out;
  std::string file = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ\n\" TOTP_AUTH\n";
  for (int i = 0; i < 6; ++i) file += std::to_string(12345670 + i) + "\n";
  write("ga-many", file);
  const ToolRun many =
      run({"import", "--format", "google-authenticator", "--user", "zoe", scratch_.file("ga-many")});
  EXPECT_EQ(many.status, 2);
  EXPECT_NE(many.err.find("more than 20; nothing imported"), std::string::npos) << many.err;
  EXPECT_EQ(run({"list"}).out, listed);
  EXPECT_NE(run({"user", "zoe"}).out.find("backup codes left 15"), std::string::npos);
  // Five join the fifteen: twenty.
  file = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ\n\" TOTP_AUTH\n";
  for (int i = 0; i < 5; ++i) file += std::to_string(12345670 + i) + "\n";
  write("ga-five", file);
  const ToolRun five =
      run({"import", "--format", "google-authenticator", "--user", "zoe", scratch_.file("ga-five")});
  EXPECT_EQ(five.status, 0) << five.err;
  EXPECT_NE(run({"user", "zoe"}).out.find("backup codes left 20"), std::string::npos)
      << run({"user", "zoe"}).out;
}

// The HOTP look-ahead is a setting: QUORVIN_HOTP_LOOK_AHEAD, and the
// service's --hotp-look-ahead over it. Beyond it a code is no login (the
// dialogue may offer the next passcode); within it, accepted once.
TEST_P(OathService, HotpLookAheadIsASetting) {
  const std::string hex(kSecretHex);
  const auto hotp = [](int counter) {
    return output("oathtool --hotp --counter=" + std::to_string(counter) + " " + kSecretHex);
  };
  for (const char* token : {"ten", "three", "zero"})
    ASSERT_EQ(run({"issue", token, "--kind", "hotp", "--seed", "-"}, hex + "\n").status, 0);
  struct Case {
    const char* token;
    std::vector<std::string> args, env;
    int beyond, within;  // a counter past the look-ahead, and one at its end
  };
  const Case cases[] = {
      {"ten", {}, {}, 11, 10},
      {"three", {}, {"QUORVIN_HOTP_LOOK_AHEAD=3"}, 4, 3},
      {"zero", {"--hotp-look-ahead", "0"}, {"QUORVIN_HOTP_LOOK_AHEAD=3"}, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    ServiceProcess service = startService(c.args, c.env);
    const Target target = unixTarget(service);
    EXPECT_NE(resultOf(send(target, verifyCall(c.token, hotp(c.beyond)))), "accepted");
    EXPECT_EQ(resultOf(send(target, verifyCall(c.token, hotp(c.within)))), "accepted");
    EXPECT_EQ(resultOf(send(target, verifyCall(c.token, hotp(c.within)))), "rejected");
    EXPECT_EQ(stopService(service, SIGTERM), 0);
  }
  // Out of its range, the service does not start.
  const std::string socket = "unix:" + scratch_.file("never.sock");
  const ToolRun env = runWith({"QUORVIN_HOTP_LOOK_AHEAD=101"}, {"serve", "--listen", socket});
  EXPECT_EQ(env.status, 2);
  EXPECT_NE(env.err.find("QUORVIN_HOTP_LOOK_AHEAD wants a whole number from 0 to 100"),
            std::string::npos) << env.err;
  EXPECT_EQ(run({"serve", "--listen", socket, "--hotp-look-ahead", "101"}).status, 2);
}

}  // namespace
}  // namespace quorvin::test
