// pam_oath's users file: the token types, counters and last codes, the file
// pam_oath's own library writes after its logins, and the refusals.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <time.h>

#include <cstdlib>
#include <cstring>

#include "import_checks.h"
#include "oath/hotp.h"
#include "oath/import_usersfile.h"
#include "oath/oath_verify.h"
#include "processes.h"

namespace quorvin::oath {
namespace {

constexpr char kHex[] = "3132333435363738393031323334353637383930";

std::string codeOf(uint64_t counter, int32_t digits) {
  char out[kCodeBufferSize];
  hotpCode(OathAlgorithm::kSha1, digits, reinterpret_cast<const uint8_t*>("12345678901234567890"), 20, counter, out);
  return out;
}

OathRecord recordOf(const ImportedToken& token) {
  OathRecord r;
  r.kind = token.kind;
  r.parameters = token.parameters;
  std::memcpy(r.secret, token.secret, sizeof r.secret);
  r.secretSize = token.secretSize;
  r.counter = token.counter;
  r.lastStep = token.lastStep;
  r.drift = token.drift;
  return r;
}

// 2027-01-03T01:11:29Z is 1798938689: step 59964622 of 30 s, 29982311 of 60 s.
TEST(UsersFile, EveryTypeAndItsState) {
  const std::string file = std::string("# tokens\n") +
                           "HOTP\tbob\t-\t" + kHex + "\n" +
                           "HOTP/E/8 dave 4711 " + kHex + " 5\n" +
                           "HOTP bob + " + kHex + " 7 " + codeOf(7, 6) + " 2027-01-03T01:11:29L\n" +
                           "\n" +
                           "HOTP/T30 alice - " + kHex + " 0 " + codeOf(59964623, 6) + " 2027-01-03T01:11:29L\r\n" +
                           "HOTP/T60/8 carol - " + kHex + " 0 " + codeOf(29982311, 8) + " 2027-01-03T01:11:29Z\n" +
                           "HOTP/T30 erin - " + kHex;
  const ImportResult result = importUsersFile(file, 0);
  ASSERT_TRUE(result.ok()) << result.refusals[0];
  ASSERT_EQ(result.tokens.size(), 6u);
  const ImportedToken& bob = result.tokens[0];
  EXPECT_EQ(bob.tokenId, "bob");
  EXPECT_EQ(bob.user, "bob");
  EXPECT_EQ(bob.kind, OathKind::kHotp);
  EXPECT_EQ(bob.parameters.digits, 6);
  EXPECT_EQ(bob.counter, 0u);
  EXPECT_FALSE(bob.pin);
  EXPECT_EQ(test::secretHex(bob), kHex);
  const ImportedToken& dave = result.tokens[1];
  EXPECT_EQ(dave.parameters.digits, 8);
  EXPECT_EQ(dave.counter, 5u);
  EXPECT_EQ(dave.pin, "4711");
  // A user's second line is a second token of the same user; a used
  // counter is behind the next one.
  const ImportedToken& bob2 = result.tokens[2];
  EXPECT_EQ(bob2.tokenId, "bob.2");
  EXPECT_EQ(bob2.user, "bob");
  EXPECT_EQ(bob2.counter, 8u);
  EXPECT_FALSE(bob2.pin) << "\"+\" leaves the password to another module";
  const ImportedToken& alice = result.tokens[3];
  EXPECT_EQ(alice.kind, OathKind::kTotp);
  EXPECT_EQ(alice.parameters.period, 30);
  EXPECT_EQ(alice.lastStep, 59964623) << "the step of the last code, one ahead of the last time";
  const ImportedToken& carol = result.tokens[4];
  EXPECT_EQ(carol.parameters.period, 60);
  EXPECT_EQ(carol.parameters.digits, 8);
  EXPECT_EQ(carol.lastStep, 29982311);
  EXPECT_EQ(result.tokens[5].lastStep, kNoStep);
}

TEST(UsersFile, LocalTimesTakeTheWritersOffset) {
  const std::string line = std::string("HOTP/T30 alice - ") + kHex + " 0 000000 2027-01-03T02:11:29L\n";
  // One hour east: 02:11:29 local is 01:11:29 UTC. The code matches no step
  // near it, so the floor is the time's own step.
  const ImportResult east = importUsersFile(line, 3600);
  ASSERT_TRUE(east.ok());
  EXPECT_EQ(east.tokens[0].lastStep, 59964622);
  const ImportResult utc = importUsersFile(line, 0);
  EXPECT_EQ(utc.tokens[0].lastStep, 59964622 + 120);
}

TEST(UsersFile, Refusals) {
  const std::string hex(kHex);
  const std::vector<test::Refusal> cases = {
      {"an empty file", "", "no token"},
      {"comments only", "# nothing\n\n", "no token"},
      {"TOTP as a type", "TOTP alice - " + hex + "\n", "line 1: the type"},
      {"a lower-case type", "hotp alice - " + hex + "\n", "the type"},
      {"7 digits", "HOTP/T30/7 alice - " + hex + "\n", "only 6 and 8 digits"},
      {"10 digits", "HOTP/T30/10 alice - " + hex + "\n", "the type"},
      {"a zero step", "HOTP/T0 alice - " + hex + "\n", "time step"},
      {"a step past an hour", "HOTP/T3601 alice - " + hex + "\n", "time step"},
      {"no step", "HOTP/T alice - " + hex + "\n", "time step"},
      {"three fields", "HOTP alice -\n", "not TYPE USER PIN SECRET"},
      {"a last code without a time", "HOTP alice - " + hex + " 1 123456\n", "not TYPE USER PIN SECRET"},
      {"a field too many", "HOTP alice - " + hex + " 1 123456 2027-01-03T01:11:29L x\n", "not TYPE"},
      {"a user that is not a token id", "HOTP al/ice - " + hex + "\n", "the user name is not"},
      {"an odd secret", "HOTP alice - " + hex + "1\n", "the secret is not"},
      {"a secret of 9 bytes", "HOTP alice - 313233343536373839\n", "the secret is not"},
      {"a secret that is not hex", "HOTP alice - " + hex.substr(0, 38) + "zz\n", "the secret is not"},
      {"a secret of 65 bytes", "HOTP alice - " + std::string(130, 'a') + "\n", "the secret is not"},
      {"a negative counter", "HOTP alice - " + hex + " -1\n", "the counter"},
      {"a counter past 64 bits", "HOTP alice - " + hex + " 99999999999999999999\n", "the counter"},
      {"a time without L or Z", "HOTP/T30 alice - " + hex + " 0 123456 2027-01-03T01:11:29\n", "the last time"},
      {"a time that is no date", "HOTP/T30 alice - " + hex + " 0 123456 2027-13-03T01:11:29L\n", "the last time"},
      {"a last code of letters", "HOTP/T30 alice - " + hex + " 0 12345a 2027-01-03T01:11:29L\n", "the last code"},
      {"a good line and a bad one", "HOTP alice - " + hex + "\nHOTP bob - zz\n", "line 2: the secret"},
  };
  for (const test::Refusal& c : cases)
    test::expectRefused(c, importUsersFile(c.text, 0), {hex, hex.substr(0, 38), "313233343536373839"});
}

// The users file as pam_oath's own library leaves it after a login, read
// back: the code it accepted is behind the imported state, the next one is
// ahead of it.
TEST(UsersFile, AsPamOathWritesIt) {
  void* liboath = dlopen("liboath.so.0", RTLD_NOW | RTLD_LOCAL);
  if (liboath == nullptr) GTEST_SKIP() << "liboath is missing (scripts/install-deps installs libpam-oath)";
  using Init = int (*)();
  using Authenticate = int (*)(const char*, const char*, const char*, size_t, const char*, time_t*);
  const auto init = reinterpret_cast<Init>(dlsym(liboath, "oath_init"));
  const auto authenticate = reinterpret_cast<Authenticate>(dlsym(liboath, "oath_authenticate_usersfile"));
  ASSERT_TRUE(init != nullptr && authenticate != nullptr);
  ASSERT_EQ(init(), 0);
  // The library writes local time; this process's zone is fixed to UTC.
  setenv("TZ", "UTC", 1);
  tzset();
  quorvin::test::ScratchDir scratch;
  const std::string path = scratch.file("users");
  quorvin::test::writeFile(path, std::string("HOTP/T30 alice - ") + kHex + "\nHOTP bob - " + kHex + " 5\n");
  const int64_t now = static_cast<int64_t>(time(nullptr));
  const uint64_t step = static_cast<uint64_t>(now / 30);
  const std::string aliceCode = codeOf(step + 1, 6), bobCode = codeOf(7, 6);
  time_t last = 0;
  ASSERT_EQ(authenticate(path.c_str(), "alice", aliceCode.c_str(), 10, "", &last), 0);
  ASSERT_EQ(authenticate(path.c_str(), "bob", bobCode.c_str(), 10, "", &last), 0);
  dlclose(liboath);

  const ImportResult result = importUsersFile(quorvin::test::readFile(path), 0);
  ASSERT_TRUE(result.ok()) << result.refusals[0] << "\n" << quorvin::test::readFile(path);
  ASSERT_EQ(result.tokens.size(), 2u);
  const OathRecord alice = recordOf(result.tokens[0]);
  EXPECT_EQ(alice.lastStep, static_cast<int64_t>(step + 1));
  EXPECT_EQ(verifyOathCode(alice, aliceCode, now, {}).verdict, OathVerdict::kReplay);
  EXPECT_EQ(verifyOathCode(alice, codeOf(step + 2, 6), now + 30, {}).verdict, OathVerdict::kAccepted);
  const OathRecord bob = recordOf(result.tokens[1]);
  EXPECT_EQ(bob.counter, 8u);
  EXPECT_EQ(verifyOathCode(bob, bobCode, now, {}).verdict, OathVerdict::kReplay);
  EXPECT_EQ(verifyOathCode(bob, codeOf(8, 6), now, {}).verdict, OathVerdict::kAccepted);
}

}  // namespace
}  // namespace quorvin::oath
