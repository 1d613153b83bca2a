// google-authenticator files: as its own program writes them (time and
// counter based), the options a PAM module leaves behind, and the refusals.
#include <gtest/gtest.h>

#include <unistd.h>

#include "import_checks.h"
#include "oath/import_google_authenticator.h"
#include "oath/totp.h"
#include "processes.h"

namespace quorvin::oath {
namespace {

// The secret of the RFC test values, "12345678901234567890", in Base32.
constexpr char kBase32[] = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
constexpr char kHex[] = "3132333435363738393031323334353637383930";

TEST(GoogleAuthenticatorFile, TimeBasedWithEverything) {
  const std::string file = std::string(kBase32) + "\n" +
                           "\" RATE_LIMIT 3 30 1798938600 1798938650\n"
                           "\" WINDOW_SIZE 17\n"
                           "\" DISALLOW_REUSE 59964620 59964622 59964621\n"
                           "\" TIME_SKEW -2\n"
                           "\" STEP_SIZE 60\n"
                           "\" TOTP_AUTH\n"
                           "42496017\n90047629\n";
  const ImportResult result = importGoogleAuthenticator(file, "alice");
  ASSERT_TRUE(result.ok()) << result.refusals[0];
  ASSERT_EQ(result.tokens.size(), 1u);
  const ImportedToken& t = result.tokens[0];
  EXPECT_EQ(t.tokenId, "alice");
  EXPECT_EQ(t.user, "alice");
  EXPECT_EQ(t.kind, OathKind::kTotp);
  EXPECT_EQ(t.parameters.algorithm, OathAlgorithm::kSha1);
  EXPECT_EQ(t.parameters.digits, 6);
  EXPECT_EQ(t.parameters.period, 60);
  EXPECT_EQ(test::secretHex(t), kHex);
  EXPECT_EQ(t.window, 17);
  EXPECT_TRUE(t.disallowReuse);
  EXPECT_EQ(t.lastStep, 59964622) << "the latest step used";
  EXPECT_EQ(t.backupCodes, (std::vector<std::string>{"42496017", "90047629"}));
}

TEST(GoogleAuthenticatorFile, CounterBased) {
  const ImportResult result =
      importGoogleAuthenticator(std::string(kBase32) + "\n\" WINDOW_SIZE 3\n\" HOTP_COUNTER 41\n", "bob");
  ASSERT_TRUE(result.ok()) << result.refusals[0];
  EXPECT_EQ(result.tokens[0].kind, OathKind::kHotp);
  EXPECT_EQ(result.tokens[0].counter, 41u);
  EXPECT_EQ(result.tokens[0].lastStep, kNoStep);
  EXPECT_TRUE(result.tokens[0].backupCodes.empty());
}

// The files the google-authenticator program writes itself, read back; the
// imported secret gives the codes oathtool gives for the file's first line.
TEST(GoogleAuthenticatorFile, AsItsProgramWritesThem) {
  constexpr char kProgram[] = "/usr/bin/google-authenticator";
  if (access(kProgram, X_OK) != 0)
    GTEST_SKIP() << "google-authenticator is missing (scripts/install-deps installs libpam-google-authenticator)";
  if (access("/usr/bin/oathtool", X_OK) != 0) GTEST_SKIP() << "oathtool is missing";
  quorvin::test::ScratchDir scratch;
  const auto env = quorvin::test::cleanEnvironment({});
  struct Case {
    std::vector<std::string> options;
    OathKind kind;
    std::size_t codes;
  };
  const Case cases[] = {
      {{"--time-based", "--disallow-reuse", "--rate-limit=3", "--rate-time=30", "--window-size=17"}, OathKind::kTotp, 5},
      {{"--counter-based", "--no-rate-limit", "--window-size=3", "--emergency-codes=3"}, OathKind::kHotp, 3},
      {{"--time-based", "--allow-reuse", "--no-rate-limit", "--step-size=60", "--window-size=3", "--emergency-codes=0"}, OathKind::kTotp, 0},
  };
  for (const Case& c : cases) {
    const std::string path = scratch.file("google_authenticator");
    std::vector<std::string> argv = {kProgram, "--force", "--no-confirm", "--quiet", "--secret=" + path};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    const quorvin::test::ProgramRun run = quorvin::test::runProgram(scratch, argv, env);
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string file = quorvin::test::readFile(path);
    const ImportResult result = importGoogleAuthenticator(file, "carol");
    ASSERT_TRUE(result.ok()) << result.refusals[0];
    const ImportedToken& t = result.tokens[0];
    EXPECT_EQ(t.kind, c.kind);
    EXPECT_EQ(t.backupCodes.size(), c.codes);
    const std::string secret = file.substr(0, file.find('\n'));
    if (c.kind == OathKind::kHotp) {
      EXPECT_EQ(t.counter, 1u);
      continue;
    }
    char ours[kCodeBufferSize];
    ASSERT_TRUE(totpCode(t.parameters, t.secret, t.secretSize, 1800000000, ours));
    const quorvin::test::ProgramRun theirs = quorvin::test::runProgram(
        scratch, {"/usr/bin/oathtool", "--totp", "-b", "-s", std::to_string(t.parameters.period) + "s", "-N",
                  "@1800000000", secret}, env);
    EXPECT_EQ(theirs.out, std::string(ours) + "\n");
  }
}

TEST(GoogleAuthenticatorFile, Refusals) {
  const std::string s = std::string(kBase32) + "\n";
  const std::vector<test::Refusal> cases = {
      {"an empty file", "", "empty"},
      {"a secret of 9 bytes", "GEZDGNBVGY3TQOI\n\" TOTP_AUTH\n", "line 1: the secret"},
      {"a secret with a space", "GEZDGNBV GY3TQOJQGEZDGNBVGY3TQOJQ\n\" TOTP_AUTH\n", "line 1: the secret"},
      {"a secret with a 1", "GEZDGNBVGY3TQOJ1GEZDGNBVGY3TQOJQ\n\" TOTP_AUTH\n", "line 1: the secret"},
      {"a secret too long", std::string(110, 'A') + "\n\" TOTP_AUTH\n", "line 1: the secret"},
      {"neither kind", s, "neither TOTP_AUTH nor HOTP_COUNTER"},
      {"both kinds", s + "\" TOTP_AUTH\n\" HOTP_COUNTER 1\n", "both"},
      {"an option twice", s + "\" TOTP_AUTH\n\" TOTP_AUTH\n", "line 3: TOTP_AUTH appears twice"},
      {"an unknown option", s + "\" TOTP_AUTH\n\" NEW_THING 1\n", "line 3: unknown option NEW_THING"},
      {"an option in lower case", s + "\" totp_auth\n", "line 2: not an option line"},
      {"a counter that is no number", s + "\" HOTP_COUNTER x\n", "HOTP_COUNTER has a value"},
      {"a window of 0", s + "\" TOTP_AUTH\n\" WINDOW_SIZE 0\n", "WINDOW_SIZE has a value"},
      {"a window past 21", s + "\" TOTP_AUTH\n\" WINDOW_SIZE 22\n", "WINDOW_SIZE has a value"},
      {"a step of 0", s + "\" TOTP_AUTH\n\" STEP_SIZE 0\n", "STEP_SIZE has a value"},
      {"a used step that is no number", s + "\" TOTP_AUTH\n\" DISALLOW_REUSE 5 x\n", "DISALLOW_REUSE lists"},
      {"a rate limit without numbers", s + "\" TOTP_AUTH\n\" RATE_LIMIT\n", "RATE_LIMIT takes numbers"},
      {"a short scratch code", s + "\" TOTP_AUTH\n1234567\n", "line 3: a scratch code is 8 digits"},
      {"a scratch code of letters", s + "\" TOTP_AUTH\n1234567a\n", "a scratch code is 8 digits"},
      {"a scratch code twice", s + "\" TOTP_AUTH\n12345678\n12345678\n", "line 4: this scratch code appears twice"},
      {"a user that is no token id", s + "\" TOTP_AUTH\n", "the user is not"},
  };
  for (const test::Refusal& c : cases) {
    const std::string user = std::string(c.what) == "a user that is no token id" ? "al ice" : "alice";
    test::expectRefused(c, importGoogleAuthenticator(c.text, user), {kBase32, "1234567", "GEZDGNBV"});
  }
}

}  // namespace
}  // namespace quorvin::oath
