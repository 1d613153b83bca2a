// pam_quorvin.so loaded by the real PAM library (through pam_wrapper), driven
// by pamtester, against a real `quorvin serve` on a scratch store.
#include <security/pam_appl.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pam_fixture.h"
#include "pam/passcode.h"

namespace quorvin::test {
namespace {

// The lines pam_syslog wrote, as pam_wrapper shows them on standard error.
std::string logOf(const PamRun& pam) { return pam.run.err; }

// Joins the exit status and both output streams, so a failed expectation shows the prompts and the
// module's log lines at once.
std::string describe(const PamRun& pam) {
  return "status " + std::to_string(pam.run.status) + ", output:\n" + pam.run.out + pam.run.err;
}

TEST_F(PamServiceTest, OnePasscodeIsAcceptedOnceAndEverythingElseFails) {
  startService();
  issue("alice");
  // debug: the detailed lines must keep the passcode out as well.
  writeService("login", {moduleLine("url=" + socketUrl() + " debug")});
  const std::string passcode = passcodeOf("alice");
  std::string wrong = passcode;
  wrong[0] = wrong[0] == '9' ? '0' : static_cast<char>(wrong[0] + 1);

  const PamRun valid = authenticate("login", "alice", passcode + "\n");
  EXPECT_EQ(valid.code, PAM_SUCCESS) << describe(valid);
  EXPECT_NE(logOf(valid).find("user alice, token alice: accepted"), std::string::npos) << describe(valid);

  struct Row {
    const char* what;
    std::string user, typed;
    int code;
    int requests;  // verify requests it sends to the service
  };
  const Row rows[] = {
      {"its replay", "alice", passcode, PAM_AUTH_ERR, 1},
      {"a wrong passcode", "alice", wrong, PAM_AUTH_ERR, 1},
      {"a user without a token", "nobody", passcode, PAM_AUTH_ERR, 1},
      // The shape of a 6-digit token's code, and of one after a one-digit
      // PIN: the service judges it for alice's 8-digit token, a wrong login.
      {"six digits", "alice", passcode.substr(2), PAM_AUTH_ERR, 1},
      {"seven digits", "alice", passcode.substr(1), PAM_AUTH_ERR, 1},
      {"five digits, never sent", "alice", passcode.substr(3), PAM_AUTH_ERR, 0},
      // Read as a PIN of one digit before a passcode: sent, and rejected.
      {"nine digits", "alice", passcode + "1", PAM_AUTH_ERR, 1},
      {"letters, never sent", "alice", "abcdefgh", PAM_AUTH_ERR, 0},
      {"no answer at all", "alice", "", PAM_CONV_ERR, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Each row a wrong login of its own, never one refused for the rows before.
    (void)tool({"unlock", "alice"});
    const int before = verifyRequests();
    const PamRun pam = authenticate("login", row.user, row.typed.empty() ? "" : row.typed + "\n");
    EXPECT_EQ(pam.code, row.code) << describe(pam);
    EXPECT_EQ(verifyRequests() - before, row.requests);
    if (!row.typed.empty()) { EXPECT_EQ(logOf(pam).find(row.typed), std::string::npos) << "the log holds the passcode"; }
  }
  EXPECT_EQ(logOf(valid).find(passcode), std::string::npos) << "the log holds the passcode";
  // The service's log names the token and never the passcode either.
  EXPECT_EQ(service_->errors().find(passcode), std::string::npos);
}

// A login name is a user: either of its tokens logs in, and each of its
// backup codes once, in any order, typed as shown or bare and in lower case,
// after the user's PIN when it has one.
TEST_F(PamServiceTest, AUsersTokensAndBackupCodes) {
  startService();
  issue("alice-phone");
  issue("alice-spare");
  ASSERT_EQ(tool({"assign", "alice-phone", "alice"}).status, 0);
  ASSERT_EQ(tool({"assign", "alice-spare", "alice"}).status, 0);
  writeService("login", {moduleLine("url=" + socketUrl())});
  EXPECT_EQ(authenticate("login", "alice", passcodeOf("alice-spare") + "\n").code, PAM_SUCCESS);
  const ProgramRun made = tool({"backup-codes", "alice", "--count", "3"});
  ASSERT_EQ(made.status, 0) << made.err;
  std::vector<std::string> codes;
  for (std::size_t at = 0, end; (end = made.out.find('\n', at)) != std::string::npos; at = end + 1)
    codes.push_back(made.out.substr(at, end - at));
  ASSERT_EQ(codes.size(), 3u);
  std::string bare = codes[1];
  std::erase(bare, '-');
  for (char& c : bare) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  PamRun pam = authenticate("login", "alice", bare + "\n");
  EXPECT_EQ(pam.code, PAM_SUCCESS) << describe(pam);
  EXPECT_EQ(logOf(pam).find(bare), std::string::npos) << "the log holds the code";
  EXPECT_EQ(authenticate("login", "alice", codes[1] + "\n").code, PAM_AUTH_ERR) << "spent";
  ASSERT_EQ(tool({"pin", "set", "alice"}, "2468\n").status, 0);
  EXPECT_EQ(authenticate("login", "alice", codes[0] + "\n").code, PAM_AUTH_ERR) << "no PIN";
  EXPECT_EQ(authenticate("login", "alice", "2468" + codes[2] + "\n").code, PAM_SUCCESS);
  EXPECT_EQ(service_->errors().find(codes[2]), std::string::npos);
}

// The PIN typed before the passcode at the one prompt, sent as "pin" beside
// the passcode. The PIN holds a quote and a backslash, which the request
// body must carry escaped. The service requires PINs.
TEST_F(PamServiceTest, PinTypedBeforeThePasscode) {
  serviceEnv_.push_back("QUORVIN_REQUIRE_PIN=yes");
  startService();
  issue("alice");
  issue("bob");
  const std::string pin = "s3\"c\\r";
  const ProgramRun set = tool({"pin", "set", "alice", "--characters", "any"}, pin + "\n");
  ASSERT_EQ(set.status, 0) << set.err;
  writeService("login", {moduleLine("url=" + socketUrl())});
  const std::string passcode = passcodeOf("alice");
  const auto later = [this](int minutes) {
    const ProgramRun run = tool({"code", "alice", "--offset", std::to_string(minutes)});
    return run.out.substr(0, run.out.find('\n'));
  };
  const std::string next = later(1), wrong = passcode == "00000001" ? "00000002" : "00000001";

  struct Row {
    const char* what;
    std::string user, typed;
    int code;
  };
  const Row rows[] = {
      {"PIN and passcode", "alice", pin + passcode, PAM_SUCCESS},
      {"their replay", "alice", pin + passcode, PAM_AUTH_ERR},
      {"a wrong PIN", "alice", "s3cr" + next, PAM_AUTH_ERR},
      {"a wrong passcode", "alice", pin + wrong, PAM_AUTH_ERR},
      {"no PIN set while PINs are required", "bob", passcodeOf("bob"), PAM_AUTH_ERR},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const PamRun pam = authenticate("login", row.user, row.typed + "\n");
    EXPECT_EQ(pam.code, row.code) << describe(pam);
    EXPECT_EQ(logOf(pam).find(pin), std::string::npos) << "the log holds the PIN";
  }
  // Three failures in a row: locked, as for any wrong passcode.
  EXPECT_EQ(authenticate("login", "alice", pin + later(2) + "\n").code, PAM_MAXTRIES);
  ASSERT_EQ(tool({"unlock", "alice"}).status, 0);
  const std::string grouped = later(3);
  const PamRun pam =
      authenticate("login", "alice", pin + grouped.substr(0, 4) + " " + grouped.substr(4) + "\n");
  EXPECT_EQ(pam.code, PAM_SUCCESS) << describe(pam);
  const ProgramRun log = tool({"log", "alice"});
  for (const char* reason : {"replay", "wrong PIN", "no match", "throttled"})
    EXPECT_NE(log.out.find(reason), std::string::npos) << reason << "\n" << log.out;
  EXPECT_NE(tool({"log", "bob"}).out.find("no PIN set"), std::string::npos);
  EXPECT_EQ(service_->errors().find(pin), std::string::npos);
}

// 6-digit TOTP tokens, their codes from Debian's oathtool: the module sends
// what was typed and the service splits it by the token's shape, so a PIN
// before a 6-digit code logs in, and 6 digits for an 8-digit token are a
// wrong login the service judged (not refused unasked, not an error); a
// user's TOTP and Quorvin tokens log in after its one PIN.
TEST_F(PamServiceTest, SixDigitTotpCodesWithAndWithoutAPin) {
  if (std::system("command -v oathtool >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs oathtool";
  startService();
  const std::string hex = "3132333435363738393031323334353637383930";
  const auto totp = [&](const std::string& token, std::vector<std::string> more) {
    std::vector<std::string> args{"issue", token, "--kind", "totp", "--seed", "-"};
    args.insert(args.end(), more.begin(), more.end());
    const ProgramRun made = tool(args, hex + "\n");
    ASSERT_EQ(made.status, 0) << made.err;
  };
  totp("rita", {});
  totp("sam", {});
  totp("tess", {"--digits", "8"});
  ASSERT_EQ(tool({"pin", "set", "sam"}, "2468\n").status, 0);
  // uma has a TOTP token and a Quorvin token, under one PIN.
  totp("uma-phone", {});
  issue("uma-token");
  ASSERT_EQ(tool({"assign", "uma-phone", "uma"}).status, 0);
  ASSERT_EQ(tool({"assign", "uma-token", "uma"}).status, 0);
  ASSERT_EQ(tool({"pin", "set", "uma"}, "1357\n").status, 0);
  writeService("login", {moduleLine("url=" + socketUrl())});
  // The code |steps| time steps from now (one step either way is in the
  // login window, so a step ending between here and the login changes
  // nothing).
  const auto code = [&hex](int steps, int digits = 6) {
    const std::string command = "oathtool --totp --digits=" + std::to_string(digits) +
                                " --now=@" + std::to_string(std::time(nullptr) + 30 * steps) +
                                " " + hex;
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
      char buffer[64] = {};
      while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
      pclose(pipe);
    }
    return out.substr(0, out.find('\n'));
  };
  const std::string now = code(0), next = code(1);
  ASSERT_EQ(now.size(), 6u);
  struct Row {
    const char* what;
    std::string user, typed;
    int code;
  };
  const Row rows[] = {
      {"a 6-digit code", "rita", now, PAM_SUCCESS},
      {"its replay", "rita", now, PAM_AUTH_ERR},
      {"the next code in two groups", "rita", next.substr(0, 3) + " " + next.substr(3), PAM_SUCCESS},
      {"no PIN", "sam", code(-1), PAM_AUTH_ERR},
      {"PIN and a 6-digit code", "sam", "2468" + now, PAM_SUCCESS},
      {"a wrong PIN", "sam", "1357" + next, PAM_AUTH_ERR},
      {"6 digits for an 8-digit token", "tess", code(0, 8).substr(2), PAM_AUTH_ERR},
      {"its 8 digits", "tess", code(1, 8), PAM_SUCCESS},
      {"uma's PIN and TOTP code", "uma", "1357" + now, PAM_SUCCESS},
      {"uma's PIN and Quorvin passcode", "uma", "1357" + passcodeOf("uma-token"), PAM_SUCCESS},
      {"uma's TOTP code, no PIN", "uma", next, PAM_AUTH_ERR},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const int before = verifyRequests();
    const PamRun pam = authenticate("login", row.user, row.typed + "\n");
    EXPECT_EQ(pam.code, row.code) << describe(pam);
    EXPECT_EQ(verifyRequests() - before, 1) << "the service decides";
    EXPECT_EQ(logOf(pam).find(row.typed), std::string::npos) << "the log holds the passcode";
  }
  const ProgramRun sam = tool({"log", "sam"});
  EXPECT_EQ(std::count(sam.out.begin(), sam.out.end(), '\n'), 3) << sam.out;
  EXPECT_NE(sam.out.find("wrong PIN"), std::string::npos) << sam.out;
  EXPECT_NE(tool({"log", "tess"}).out.find("malformed"), std::string::npos);
  EXPECT_EQ(service_->errors().find("2468"), std::string::npos);
}

// The event of a PAM login names the application's service, PAM_RHOST and
// PAM_TTY, whatever they hold: cut by the module, escaped by the service.
TEST_F(PamServiceTest, EventsNameTheServiceTheRemoteHostAndTheTerminal) {
  startService();
  issue("alice");
  writeService("sshd", {moduleLine("url=" + socketUrl())});
  const std::string passcode = passcodeOf("alice");
  std::string wrong = passcode;
  wrong[0] = wrong[0] == '9' ? '0' : static_cast<char>(wrong[0] + 1);
  const std::string longHost(300, 'h');
  struct Row {
    const char* what;
    std::string typed;
    std::vector<std::string> items;
    std::string rhost, tty;  // as the event stores them; "" when not told
  };
  const Row rows[] = {
      {"an address and a terminal", passcode, {"rhost=198.51.100.7", "tty=/dev/pts/3"},
       "198.51.100.7", "/dev/pts/3"},
      {"nothing set", wrong, {}, "", ""},
      {"control characters and quotes", wrong, {"rhost=evil\n\x1b[2Jhost", "tty=pts\"0'"},
       "evil\\x0a\\x1b[2Jhost", "pts\"0'"},
      // The JSON encoding replaces a byte that is not UTF-8.
      {"not UTF-8", wrong, {"rhost=\xff\xfehost"}, "\xef\xbf\xbd\xef\xbf\xbdhost", ""},
      // Cut by the module to what the service keeps.
      {"very long", wrong, {"rhost=" + longHost}, std::string(128, 'h'), ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const PamRun pam = authenticate("sshd", "alice", row.typed + "\n", row.items);
    EXPECT_EQ(pam.code, row.typed == passcode ? PAM_SUCCESS : PAM_AUTH_ERR) << describe(pam);
  }
  const ProgramRun log = tool({"log", "alice", "--json"});
  ASSERT_EQ(log.status, 0) << log.err;
  const auto events = nlohmann::json::parse(log.out);
  ASSERT_EQ(events.size(), std::size(rows));
  const auto text = [](const nlohmann::json& value) {
    return value.is_null() ? std::string() : value.get<std::string>();
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].what);
    EXPECT_EQ(events[i]["front_end"], "pam");
    EXPECT_EQ(events[i]["peer"], "unix");
    EXPECT_EQ(events[i]["pam_service"], "sshd");
    EXPECT_EQ(text(events[i]["pam_rhost"]), rows[i].rhost);
    EXPECT_EQ(text(events[i]["pam_tty"]), rows[i].tty);
    EXPECT_EQ(events[i]["nas"], nullptr);
  }
}

TEST_F(PamServiceTest, TheTokenTemplateNamesTheToken) {
  startService();
  issue("carol@example.org");
  writeService("login", {moduleLine("url=" + socketUrl() + " token=%u@example.org")});
  const PamRun pam = authenticate("login", "carol", passcodeOf("carol@example.org") + "\n");
  EXPECT_EQ(pam.code, PAM_SUCCESS) << describe(pam);
}

TEST_F(PamServiceTest, ThrottlingGivesMaxTriesUntilUnlocked) {
  startService();
  issue("bob");
  writeService("login", {moduleLine("url=" + socketUrl())});
  const std::string passcode = passcodeOf("bob");
  // Three different wrong passcodes: a repeated one would not count again.
  for (const char* wrong : {"00000001", "00000002", "00000003"}) {
    if (passcode == wrong) continue;
    const PamRun pam = authenticate("login", "bob", std::string(wrong) + "\n");
    EXPECT_EQ(pam.code, PAM_AUTH_ERR) << describe(pam);
  }
  // The passcode is correct this time and has not been used, yet the answer is PAM_MAXTRIES: while
  // a token is throttled, a match does not help.
  const PamRun refused = authenticate("login", "bob", passcode + "\n");
  EXPECT_EQ(refused.code, PAM_MAXTRIES) << describe(refused);
  EXPECT_NE(logOf(refused).find("token bob: refused, retry after "), std::string::npos) << describe(refused);

  ASSERT_EQ(tool({"unlock", "bob"}).status, 0);
  // Sends the very passcode that was refused above. It still works after the unlock, so a refused
  // attempt must not use a passcode up.
  const PamRun unlocked = authenticate("login", "bob", passcode + "\n");
  EXPECT_EQ(unlocked.code, PAM_SUCCESS) << describe(unlocked);
}

// Nobody learns which tokens exist: an unknown id and a disabled token answer
// logins as a token whose holder keeps mistyping does, to the same
// PAM_MAXTRIES.
TEST_F(PamServiceTest, UnknownAndDisabledIdsLookLikeAMistypingHolder) {
  startService();
  issue("bob");
  issue("carol");
  ASSERT_EQ(tool({"disable", "carol"}).status, 0);
  writeService("login", {moduleLine("url=" + socketUrl())});
  const std::string passcode = passcodeOf("bob");
  std::map<std::string, std::vector<int>> codes;
  for (const std::string user : {"bob", "ghost", "carol"})
    for (const char* wrong : {"00000001", "00000002", "00000003", "00000004"}) {
      if (passcode == wrong) continue;
      codes[user].push_back(authenticate("login", user, std::string(wrong) + "\n").code);
    }
  EXPECT_EQ(codes["bob"].back(), PAM_MAXTRIES);
  EXPECT_EQ(codes["ghost"], codes["bob"]) << "unknown id";
  EXPECT_EQ(codes["carol"], codes["bob"]) << "disabled token";
}

// A password module stacked above leaves PAM_AUTHTOK behind; use_first_pass
// and try_first_pass take the passcode from there.
TEST_F(PamServiceTest, PasscodeFromAModuleStackedAbove) {
  startService();
  // kPassword stands for text that does not have the form of a passcode, and so must never reach
  // the service; the other two have the form and are sent.
  enum Above { kPassword, kThePasscode, kAWrongPasscode };
  struct Row {
    const char* what;
    const char* option;
    // Each row has a user of its own, so a passcode used in one row, or a wrong attempt counted
    // there, cannot change the result of the next.
    std::string user;
    Above above;  // what the user typed for the module above
    int code;
    int requests;
  };
  // The request counts follow from what was typed above. For tp2 the wrong passcode is sent, then
  // the one asked for, which makes 2. For tp1 the password is not sent and only the prompted
  // passcode is, which makes 1. For up3 there is nothing to send and no prompt, which makes 0.
  const Row rows[] = {
      {"try_first_pass, a password above: asks", "try_first_pass", "tp1", kPassword, PAM_SUCCESS, 1},
      {"try_first_pass, a rejected passcode above: asks again", "try_first_pass", "tp2", kAWrongPasscode,
       PAM_SUCCESS, 2},
      {"try_first_pass, the passcode above: not asked", "try_first_pass", "tp3", kThePasscode, PAM_SUCCESS, 1},
      {"use_first_pass, the passcode above", "use_first_pass", "up1", kThePasscode, PAM_SUCCESS, 1},
      {"use_first_pass, a rejected passcode above: fails", "use_first_pass", "up2", kAWrongPasscode,
       PAM_AUTH_ERR, 1},
      {"use_first_pass, a password above: fails unasked", "use_first_pass", "up3", kPassword, PAM_AUTH_ERR, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    issue(row.user);
    const std::string passcode = passcodeOf(row.user);
    // All zeros, unless that happens to be the real passcode. Either value has eight digits, so
    // the service is asked and does the rejecting.
    const std::string wrong = passcode == "00000000" ? "00000001" : "00000000";
    const std::string typedAbove =
        row.above == kThePasscode ? passcode : row.above == kAWrongPasscode ? wrong : "correct horse";
    // The password module has to be the first line of the stack, because the module under test
    // looks for what that one has already stored. The service file is named after the user, so
    // each row gets its own.
    writeService(row.user, {std::string("auth required ") + QUORVIN_PAM_PASSWORD_MODULE,
                            moduleLine("url=" + socketUrl() + " " + row.option)});
    // What the user types: for the module above, then the passcode if asked.
    const int before = verifyRequests();
    // The second line is supplied even when no prompt is expected. In the up2 row the correct
    // passcode is therefore waiting on standard input, and PAM_AUTH_ERR shows that the module did
    // not go on to read it.
    const PamRun pam = authenticate(row.user, row.user, typedAbove + "\n" + passcode + "\n");
    EXPECT_EQ(pam.code, row.code) << describe(pam);
    EXPECT_EQ(verifyRequests() - before, row.requests);
    // Both streams are searched, so the check does not depend on which one the prompt is printed
    // to.
    const bool asked = (pam.run.out + pam.run.err).find("Passcode: ") != std::string::npos;
    // True for tp1 and tp2 only. The option is compared as a std::string because comparing two
    // char pointers would compare addresses, not text.
    EXPECT_EQ(asked, row.option == std::string("try_first_pass") && row.above != kThePasscode) << describe(pam);
  }
}

TEST_F(PamServiceTest, HashedPasscodesAreVerifiedByTheService) {
  startService();
  issue("dave");
  writeService("login", {moduleLine("url=" + socketUrl() + " hashed debug")});
  const std::string passcode = passcodeOf("dave");
  const PamRun valid = authenticate("login", "dave", passcode + "\n");
  EXPECT_EQ(valid.code, PAM_SUCCESS) << describe(valid);
  // A passcode sent as a hash must be used up just like one sent as digits, so the second attempt
  // fails.
  const PamRun replay = authenticate("login", "dave", passcode + "\n");
  EXPECT_EQ(replay.code, PAM_AUTH_ERR) << describe(replay);
  // Rebuilds the hashed form from the same digits, to have something to search the logs for.
  // assignTyped has to come first, since hashInPlace replaces the digits it finds with their MD5
  // in hex.
  pam::PasscodeText hashed;
  ASSERT_TRUE(hashed.assignTyped(passcode.c_str()) && hashed.hashInPlace());
  // The module's log of both runs and the service's own log are searched for both forms; debug is
  // on, so the detailed lines are covered too.
  for (const std::string& log : {valid.run.err, replay.run.err, service_->errors()}) {
    EXPECT_EQ(log.find(passcode), std::string::npos) << "a log holds the passcode";
    EXPECT_EQ(log.find(hashed.view()), std::string::npos) << "a log holds the hashed passcode";
  }
}

TEST_F(PamServiceTest, OverTcpTheClientSecretIsRequired) {
  startService();
  const std::string wrongSecret = scratch_->file("wrong.secret");
  writeFile(wrongSecret, "not-the-secret-of-this-service\n", 0600);
  const std::string openSecret = scratch_->file("open.secret");
  writeFile(openSecret, readFile(secretFile_), 0644);
  struct Row {
    const char* what;
    std::string args;
    int code;
    int requests;
  };
  const Row rows[] = {
      {"the secret", "secret_file=" + secretFile_, PAM_SUCCESS, 1},
      // Refused by the service (401): a failed login, not an unavailable
      // service that a stack may pass over.
      {"a wrong secret", "secret_file=" + wrongSecret, PAM_AUTH_ERR, 1},
      {"no secret", "", PAM_AUTH_ERR, 1},
      // The module's own configuration at fault: it fails closed unasked.
      {"a secret file that others can read: never sent", "secret_file=" + openSecret, PAM_SERVICE_ERR, 0},
      {"a missing secret file", "secret_file=" + scratch_->file("missing"), PAM_SERVICE_ERR, 0},
  };
  int serial = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string user = "tcp" + std::to_string(++serial);
    issue(user);
    writeService("login", {moduleLine("url=" + tcpUrl() + " " + row.args)});
    const int before = verifyRequests();
    const PamRun pam = authenticate("login", user, passcodeOf(user) + "\n");
    EXPECT_EQ(pam.code, row.code) << describe(pam);
    EXPECT_EQ(pam.run.err.find(readFile(secretFile_).substr(0, 20)), std::string::npos) << "the log holds the secret";
    // The service may log a refused request or not; it never verifies one.
    if (row.requests == 0) { EXPECT_EQ(verifyRequests() - before, 0); }
  }
}

// A stack that lets users in while the service is down, as docs/pam.md
// describes: a password module, then the passcode with
// authinfo_unavail=ignore. Only a service out of reach is passed over; a
// PIN the service cannot read, a request it refuses and an answer outside
// its contract each fail the login.
TEST_F(PamServiceTest, AStackThatPassesOverADownServicePassesOverNothingElse) {
  startService();
  const std::string soft = "auth [success=ok authinfo_unavail=ignore default=bad] ";
  const std::string module = std::string(QUORVIN_PAM_MODULE) + " ";
  const std::string password = std::string("auth required ") + QUORVIN_PAM_PASSWORD_MODULE;
  const std::string secret = " secret_file=" + secretFile_;
  const std::string wrongSecret = scratch_->file("wrong.secret");
  writeFile(wrongSecret, "not-the-secret-of-this-service\n", 0600);
  struct Row {
    const char* what;
    std::string url;    // the module's arguments
    std::string typed;  // after the password; "PASSCODE" stands for the token's
    int code;
    int requests;
  };
  const Row rows[] = {
      {"the passcode", "url=" + socketUrl(), "PASSCODE", PAM_SUCCESS, 1},
      // Sent raw, these bytes made the service refuse the body (400), which
      // the module took for a service that is down.
      {"a PIN byte 0xff", "url=" + socketUrl(), "\xff" "12345678", PAM_AUTH_ERR, 0},
      {"a Latin-1 PIN", "url=" + socketUrl(), "p\xe5" "ss12345678", PAM_AUTH_ERR, 0},
      {"an overlong PIN character", "url=" + socketUrl(), "\xc0\xaf" "12345678", PAM_AUTH_ERR, 0},
      {"a wrong passcode", "url=" + socketUrl(), "00000000", PAM_AUTH_ERR, 1},
      {"a client secret the service does not take (401)", "url=" + tcpUrl() + " secret_file=" + wrongSecret,
       "PASSCODE", PAM_AUTH_ERR, 1},
      {"no such path (404)", "url=" + tcpUrl() + "/elsewhere" + secret, "PASSCODE", PAM_AUTH_ERR, 1},
      {"a secret file that is missing", "url=" + tcpUrl() + " secret_file=" + scratch_->file("missing"),
       "PASSCODE", PAM_SERVICE_ERR, 0},
      // What the stack was built for: no service there at all.
      {"no service", "url=unix:" + scratch_->file("nothing.sock"), "PASSCODE", PAM_SUCCESS, 0},
  };
  int serial = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string user = "soft" + std::to_string(++serial);
    issue(user);
    std::string typed = row.typed;
    if (typed == "PASSCODE") typed = passcodeOf(user);
    writeService("qsoft", {password, soft + module + row.url});
    const int before = verifyRequests();
    const PamRun pam = authenticate("qsoft", user, "correct horse\n" + typed + "\n");
    EXPECT_EQ(pam.code, row.code) << describe(pam);
    // The 404 goes to no verification: the service logs the path it refused.
    if (row.requests == 0) { EXPECT_EQ(verifyRequests() - before, 0); }
  }
  // The line from the report, as pamtester runs it.
  issue("carol");
  writeService("qsoft", {password, soft + module + "url=" + socketUrl()});
  const PamRun carol = authenticate("qsoft", "carol", "correct horse\n\xff" "12345678\n");
  EXPECT_EQ(carol.code, PAM_AUTH_ERR) << describe(carol);
  EXPECT_EQ(carol.run.out.find("successfully authenticated"), std::string::npos) << describe(carol);
}

// Over HTTPS the service's certificate is checked against ca_file (here the
// service's own self-signed certificate), never taken on trust.
TEST_F(PamServiceTest, OverHttpsTheServiceCertificateIsChecked) {
  const std::string otherCa = scratch_->file("other.crt");
  // Both pairs are made before the service starts. If either cannot be made the test is skipped,
  // not failed, because that says nothing about the module.
  if (!makeCertificate(scratch_->file("service.crt"), scratch_->file("service.key")) ||
      !makeCertificate(otherCa, scratch_->file("other.key")))
    GTEST_SKIP() << "needs openssl";
  startService(true);
  const std::string secret = " secret_file=" + secretFile_;
  struct Row {
    const char* what;
    std::string args;
    int code;
  };
  // The last row trusts the right certificate and reaches the same port, so the host name
  // localhost is the only thing left that can make it fail.
  const Row rows[] = {
      {"the service's certificate", "url=" + tcpUrl() + secret + " ca_file=" + scratch_->file("service.crt"),
       PAM_SUCCESS},
      {"the system's authorities only", "url=" + tcpUrl() + secret, PAM_AUTHINFO_UNAVAIL},
      {"another authority", "url=" + tcpUrl() + secret + " ca_file=" + otherCa, PAM_AUTHINFO_UNAVAIL},
      {"plain HTTP to the TLS listener", "url=http://127.0.0.1:" + std::to_string(port_) + secret,
       PAM_AUTHINFO_UNAVAIL},
      {"a name the certificate does not hold",
       "url=https://localhost:" + std::to_string(port_) + secret + " ca_file=" + scratch_->file("service.crt"),
       PAM_AUTHINFO_UNAVAIL},
  };
  int serial = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string user = "tls" + std::to_string(++serial);
    issue(user);
    // Limits how long a row may wait when its connection never gives a usable answer.
    writeService("login", {moduleLine(row.args + " timeout=5")});
    const PamRun pam = authenticate("login", user, passcodeOf(user) + "\n");
    EXPECT_EQ(pam.code, row.code) << describe(pam);
  }
}

TEST_F(PamServiceTest, AServiceThatIsSlowOrGoneIsUnavailableWithinTheTimeout) {
  startService();
  issue("erin");
  writeService("login", {moduleLine("url=" + socketUrl() + " timeout=1")});

  // Stopped by SIGSTOP, the service still has its socket: the kernel takes
  // the connection and the request, and no answer comes.
  ASSERT_EQ(kill(service_->pid(), SIGSTOP), 0);
  const PamRun slow = authenticate("login", "erin", passcodeOf("erin") + "\n");
  // Resumed before the result is judged, so the service is running again when it is asked to stop
  // below.
  ASSERT_EQ(kill(service_->pid(), SIGCONT), 0);
  EXPECT_EQ(slow.code, PAM_AUTHINFO_UNAVAIL) << describe(slow);
  // The lower bound shows that the module really waited for its one second and did not fail early
  // for some other reason. The upper bound is loose, to leave room for a busy machine.
  EXPECT_GE(slow.run.seconds, 1.0);
  EXPECT_LT(slow.run.seconds, 10.0) << "the module waited past its timeout";

  // Zero means the service ended by itself after SIGTERM. Had stop() been forced to kill it, the
  // status would be 137.
  EXPECT_EQ(service_->stop(), 0) << service_->errors();
  const PamRun gone = authenticate("login", "erin", passcodeOf("erin") + "\n");
  EXPECT_EQ(gone.code, PAM_AUTHINFO_UNAVAIL) << describe(gone);
  EXPECT_LT(gone.run.seconds, 10.0);

  // The service is down by now, so this covers the TCP path with nobody answering. The passcode
  // need not be real; it only needs eight digits to get as far as the connection.
  writeService("nowhere", {moduleLine("url=" + tcpUrl())});
  const PamRun refused = authenticate("nowhere", "erin", "12345678\n");
  EXPECT_EQ(refused.code, PAM_AUTHINFO_UNAVAIL) << describe(refused);
}

// User names an attacker can type at a login prompt. None makes a valid token
// id, so none reaches the service, and the log shows each on one line.
TEST_F(PamServiceTest, HostileUserNamesFailWithoutAskingTheService) {
  startService();
  issue("alice");
  writeService("login", {moduleLine("url=" + socketUrl())});
  // A valid passcode goes with every hostile name, so a name that were trimmed or cut down to
  // alice would show up as a request or a success. None of the attempts may use it up, since the
  // plain login at the end needs it.
  const std::string passcode = passcodeOf("alice");
  // The quotes and backslashes would break out of a JSON string, the percent signs could be read
  // as a template, the line ends could split a log line, and the 4000 letters test the length
  // limits.
  const std::string users[] = {
      "../alice", "../../etc/passwd", "alice\"", "al\"ice\",\"passcode\":\"00000000", "alice'",
      "%u",       "alice%",           "100%",    "alice\nbob", "alice\n", "alice\r", "alice bob",
      "alice\\",  "al\tice",          "\xc3\xa5lice", ".alice", std::string(4000, 'a'), "alice\x7f",
  };
  for (const std::string& user : users) {
    SCOPED_TRACE(testing::PrintToString(user));
    const PamRun pam = authenticate("login", user, passcode + "\n");
    EXPECT_EQ(pam.code, PAM_USER_UNKNOWN) << describe(pam);
    // Compared with zero and not with an earlier count: no login has asked the service since it
    // started.
    EXPECT_EQ(verifyRequests(), 0) << "the service was asked";
    // Steps from one SYSLOG marker to the next and measures each entry up to its line end. If the
    // last line has no newline, find gives npos and substr simply stops at the end of the text.
    for (size_t at = pam.run.err.find("SYSLOG"); at != std::string::npos; at = pam.run.err.find("SYSLOG", at + 1)) {
      const std::string line = pam.run.err.substr(at, pam.run.err.find('\n', at) - at);
      // 400 characters leave room for the message and a shortened name, while the 4000-letter name
      // would go far past it.
      EXPECT_LT(line.size(), 400u) << "a log line carries the whole user name";
    }
  }
  // With the same template a plain name still works.
  const PamRun plain = authenticate("login", "alice", passcode + "\n");
  EXPECT_EQ(plain.code, PAM_SUCCESS) << describe(plain);
}

TEST_F(PamServiceTest, ConfigurationErrorsFailClosedWithoutAsking) {
  startService();
  issue("alice");
  const std::string arguments[] = {
      "url=" + socketUrl() + " nonsense", "url=" + socketUrl() + " timeout=0",
      "url=" + socketUrl() + " timeout=five", "url=ftp://127.0.0.1/", "url=unix:relative.sock",
      "url=" + socketUrl() + " token=%x", "url=" + socketUrl() + " debug=yes",
      "url=" + socketUrl() + " secret_file=relative",
  };
  for (const std::string& args : arguments) {
    SCOPED_TRACE(args);
    writeService("login", {moduleLine(args)});
    const PamRun pam = authenticate("login", "alice", passcodeOf("alice") + "\n");
    EXPECT_EQ(pam.code, PAM_SERVICE_ERR) << describe(pam);
    // The arguments must be refused before the conversation starts, so that nobody types a
    // passcode which cannot be checked.
    EXPECT_EQ((pam.run.out + pam.run.err).find("Passcode:"), std::string::npos) << "it prompted";
  }
  // One check after the loop covers every row, because the count starts at zero with the service.
  EXPECT_EQ(verifyRequests(), 0);
}

// Many handles one after another in one process, as in a long-lived daemon:
// accepted, rejected and unavailable paths, under the sanitizer of the build
// and (in a build without one) under valgrind's memcheck.
class PamRepeatedTest : public PamServiceTest {
 protected:
  // loopCommand is pam_auth_loop under pam_wrapper, inside |wrapper| when given.
  std::vector<std::string> loopCommand(const std::vector<std::string>& wrapper) const {
    std::vector<std::string> argv = underPamWrapper("600");
    if (!wrapper.empty()) argv.insert(argv.end(), {"PAM_WRAPPER_DISABLE_DEEPBIND=1", "UID_WRAPPER_DISABLE_DEEPBIND=1"});
    argv.insert(argv.end(), wrapper.begin(), wrapper.end());
    argv.emplace_back(QUORVIN_PAM_AUTH_LOOP);
    return argv;
  }

  // Builds one long command line of service, user and passcode triples, and expected_ along with
  // it, then runs all 21 (three rounds of seven) in a single process, so that anything one login
  // leaves behind can affect the next.
  ProgramRun loop(const std::vector<std::string>& wrapper) {
    std::vector<std::string> argv = loopCommand(wrapper);
    expected_.clear();
    // Adds the triple and its expected code together, so the two lists cannot get out of step.
    const auto add = [&argv, this](const std::string& service, const std::string& user,
                                   const std::string& passcode, int code) {
      argv.insert(argv.end(), {service, user, passcode});
      expected_ += std::to_string(code) + "\n";
    };
    for (int round = 0; round < 3; ++round) {
      // The suffix keeps the tokens of a plain run and a wrapped run apart, as in loop0p and
      // loop0v.
      const std::string token = "loop" + std::to_string(round) + (wrapper.empty() ? "p" : "v");
      issue(token);
      const std::string passcode = passcodeOf(token);
      // The order matters: this first login uses the passcode up, and the next line and the hashed
      // one below then count on it being a replay.
      add("login", token, passcode, PAM_SUCCESS);
      add("login", token, passcode, PAM_AUTH_ERR);
      add("login", "nobody", passcode, PAM_AUTH_ERR);
      add("login", "../" + token, passcode, PAM_USER_UNKNOWN);
      add("hashed", token, passcode, PAM_AUTH_ERR);
      add("down", token, passcode, PAM_AUTHINFO_UNAVAIL);
      add("broken", token, passcode, PAM_SERVICE_ERR);
    }
    return runProgram(*scratch_, argv, cleanEnvironment({}));
  }
  // Sets up one service for each path: two that reach the service, with digits and with a hash,
  // one whose socket does not exist, and one whose arguments are refused. loop() refers to them by
  // these names, so they must be written before it runs.
  void writeServices(int timeout) {
    const std::string common = "url=" + socketUrl() + " timeout=" + std::to_string(timeout);
    writeService("login", {moduleLine(common)});
    writeService("hashed", {moduleLine(common + " hashed debug")});
    writeService("down", {moduleLine("url=unix:" + scratch_->file("nothing.sock"))});
    writeService("broken", {moduleLine(common + " nonsense")});
  }
  // One PAM code per line, in the order of the triples. Each call of loop() fills it anew, so it
  // may be compared only after that call.
  std::string expected_;
};

TEST_F(PamRepeatedTest, NoErrorOrLeakAcrossAuthentications) {
  startService();
  writeServices(5);
  const ProgramRun plain = loop({});
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.out, expected_) << plain.err;
}

// A sanitized build has its sanitizer look instead: valgrind cannot run it.
#if !QUORVIN_PAM_SANITIZED
TEST_F(PamRepeatedTest, NoErrorOrLeakUnderMemcheck) {
  if (!std::filesystem::exists(QUORVIN_VALGRIND)) GTEST_SKIP() << "needs valgrind";
  startService();
  // A longer timeout: under valgrind a call is slow.
  writeServices(60);
  // On a memory error valgrind ends with 99, and otherwise it passes on the status of the program,
  // so the single check for 0 covers both. Blocks still reachable at exit are not counted as
  // errors.
  const ProgramRun checked =
      loop({QUORVIN_VALGRIND, "--quiet", "--error-exitcode=99", "--leak-check=full",
            "--show-leak-kinds=definite,indirect,possible", "--errors-for-leak-kinds=definite,indirect,possible"});
  EXPECT_EQ(checked.status, 0) << checked.err;
  EXPECT_EQ(checked.out, expected_) << checked.err;
}
#endif

// Several handles authenticating at once in one process share nothing: each
// passcode, sent twice at the same moment, is accepted exactly once.
TEST_F(PamRepeatedTest, HandlesAtOnceInOneProcess) {
  startService();
  writeServices(30);
  std::vector<std::string> argv = loopCommand({});
  argv.emplace_back("--together");
  constexpr int kTokens = 4;
  for (int n = 0; n < kTokens; ++n) {
    const std::string token = "together" + std::to_string(n);
    issue(token);
    const std::string passcode = passcodeOf(token);
    // One copy is sent as digits and the other as a hash, so the service has to recognise both as
    // the same passcode.
    for (int copy = 0; copy < 2; ++copy) argv.insert(argv.end(), {copy == 0 ? "login" : "hashed", token, passcode});
  }
  const ProgramRun run = runProgram(*scratch_, argv, cleanEnvironment({}));
  ASSERT_EQ(run.status, 0) << run.err;
  std::istringstream lines(run.out);
  for (int n = 0; n < kTokens; ++n) {
    // Starting at -1 makes missing output fail: if the lines run out, the value stays -1 and the
    // minimum is not PAM_SUCCESS.
    int first = -1, second = -1;
    lines >> first >> second;
    // Either copy may win the race, so the pair is compared sorted. PAM_SUCCESS is 0 and
    // PAM_AUTH_ERR is larger, so the minimum must be the accepted one and the maximum the rejected
    // one.
    EXPECT_EQ(std::min(first, second), PAM_SUCCESS) << "token " << n << "\n" << run.out << run.err;
    EXPECT_EQ(std::max(first, second), PAM_AUTH_ERR) << "token " << n << "\n" << run.out << run.err;
  }
}

// A token whose clock runs two hours ahead of the service's: its passcode is
// answered "next_passcode", the module asks for the next one in the same
// conversation, and only that one, sent with the state, logs in.
TEST_F(PamServiceTest, ATokenTwoHoursAheadLogsInWithItsNextPasscode) {
  // The token's drift is set up with the service's and the tool's fixed
  // clock, which only a build for tests has.
  if (!QUORVIN_TESTING_CLOCK_BUILT) GTEST_SKIP() << "needs a build with QUORVIN_TESTING_CLOCK=ON";
  constexpr int64_t kClock = 1700000000;
  serviceEnv_.push_back("QUORVIN_TESTING_CLOCK=" + std::to_string(kClock));
  startService();
  issue("frank");
  issue("grace");
  writeService("login", {moduleLine("url=" + socketUrl() + " debug")});
  const std::string first = passcodeOf("frank", kClock + 7200);
  const std::string next = passcodeOf("frank", kClock + 7260);

  int before = verifyRequests();
  const PamRun pam = authenticate("login", "frank", first + "\n" + next + "\n");
  EXPECT_EQ(pam.code, PAM_SUCCESS) << describe(pam);
  EXPECT_NE((pam.run.out + pam.run.err).find("Next passcode: "), std::string::npos) << describe(pam);
  EXPECT_EQ(verifyRequests() - before, 2);
  for (const std::string& code : {first, next})
    EXPECT_EQ(logOf(pam).find(code), std::string::npos) << "the log holds a passcode";
  // The pair again: the first is now a replay, and no second prompt comes.
  before = verifyRequests();
  const PamRun again = authenticate("login", "frank", first + "\n" + next + "\n");
  EXPECT_EQ(again.code, PAM_AUTH_ERR) << describe(again);
  EXPECT_EQ(verifyRequests() - before, 1);

  // A wrong next passcode fails, sent and counted; one that is not 8
  // digits fails unsent.
  const std::string graceFirst = passcodeOf("grace", kClock + 7200);
  const std::string graceNext = passcodeOf("grace", kClock + 7260);
  const std::string wrong = graceNext == "00000000" ? "11111111" : "00000000";
  before = verifyRequests();
  const PamRun wrongNext = authenticate("login", "grace", graceFirst + "\n" + wrong + "\n");
  EXPECT_EQ(wrongNext.code, PAM_AUTH_ERR) << describe(wrongNext);
  EXPECT_EQ(verifyRequests() - before, 2);
  before = verifyRequests();
  const PamRun shortNext = authenticate("login", "grace", graceFirst + "\n" + "1234\n");
  EXPECT_EQ(shortNext.code, PAM_AUTH_ERR) << describe(shortNext);
  EXPECT_EQ(verifyRequests() - before, 1);
}

// A login name is a user: the second of its tokens runs two hours ahead, and
// the module's dialogue logs the user in with that token's next passcode,
// the state naming the token. The user's PIN is typed with the first
// passcode only; a state earned with a wrong PIN asks the same and fails.
TEST_F(PamServiceTest, AUsersTokenTwoHoursAheadLogsInWithItsNextPasscode) {
  if (!QUORVIN_TESTING_CLOCK_BUILT) GTEST_SKIP() << "needs a build with QUORVIN_TESTING_CLOCK=ON";
  constexpr int64_t kClock = 1700000000;
  serviceEnv_.push_back("QUORVIN_TESTING_CLOCK=" + std::to_string(kClock));
  startService();
  issue("ivan-phone");
  issue("ivan-spare");
  ASSERT_EQ(tool({"assign", "ivan-phone", "ivan"}).status, 0);
  ASSERT_EQ(tool({"assign", "ivan-spare", "ivan"}).status, 0);
  ASSERT_EQ(tool({"pin", "set", "ivan"}, "2468\n").status, 0);
  writeService("login", {moduleLine("url=" + socketUrl() + " debug")});
  const std::string first = passcodeOf("ivan-spare", kClock + 7200);
  const std::string next = passcodeOf("ivan-spare", kClock + 7260);

  int before = verifyRequests();
  const PamRun wrongPin = authenticate("login", "ivan", "1357" + first + "\n" + next + "\n");
  EXPECT_EQ(wrongPin.code, PAM_AUTH_ERR) << describe(wrongPin);
  EXPECT_NE((wrongPin.run.out + wrongPin.run.err).find("Next passcode: "), std::string::npos)
      << describe(wrongPin);
  EXPECT_EQ(verifyRequests() - before, 2);
  ASSERT_EQ(tool({"unlock", "ivan"}).status, 0);

  before = verifyRequests();
  const PamRun pam = authenticate("login", "ivan", "2468" + first + "\n" + next + "\n");
  EXPECT_EQ(pam.code, PAM_SUCCESS) << describe(pam);
  EXPECT_NE((pam.run.out + pam.run.err).find("Next passcode: "), std::string::npos) << describe(pam);
  EXPECT_EQ(verifyRequests() - before, 2);
  for (const std::string& code : {first, next})
    EXPECT_EQ(logOf(pam).find(code), std::string::npos) << "the log holds a passcode";
  const std::string log = tool({"log", "ivan"}).out;
  EXPECT_NE(log.find("ivan-spare(ivan)  athn  accepted"), std::string::npos) << log;
  EXPECT_NE(log.find("ivan-spare(ivan)  athn  rejected  drift 0 -> 0  wrong PIN  via pam"),
            std::string::npos)
      << log;
  // Back in the login window: the spare's next passcode logs in alone.
  EXPECT_EQ(authenticate("login", "ivan", "2468" + passcodeOf("ivan-spare", kClock + 7320) + "\n")
                .code,
            PAM_SUCCESS);
}

}  // namespace
}  // namespace quorvin::test
