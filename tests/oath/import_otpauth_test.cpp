// otpauth:// URIs: parameters, percent-encoding, defaults, and the refusals.
#include <gtest/gtest.h>

#include "import_checks.h"
#include "oath/import_otpauth.h"

namespace quorvin::oath {
namespace {

constexpr char kBase32[] = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
constexpr char kHex[] = "3132333435363738393031323334353637383930";

TEST(OtpauthUris, ParametersAndDefaults) {
  const std::string file = std::string("# exported\n") +
      "otpauth://totp/Example:alice%40example.com?secret=" + kBase32 + "&issuer=Example\n" +
      "  otpauth://totp/bob?secret=gezdgnbvgy3tqojqgezdgnbvgy3tqojq&algorithm=SHA512&digits=8&period=60  \n" +
      "\n" +
      "otpauth://hotp/ACME%20Co:carol?secret=" + kBase32 + "&counter=7&issuer=ACME%20Co&image=https%3A%2F%2Fx\r\n" +
      "OTPAUTH://totp/dave?secret=" + std::string(kBase32) + "%3D%3D%3D%3D%3D%3D%3D%3D&algorithm=SHA256";
  const ImportResult result = importOtpauth(file);
  ASSERT_TRUE(result.ok()) << result.refusals[0];
  ASSERT_EQ(result.tokens.size(), 4u);
  const ImportedToken& alice = result.tokens[0];
  EXPECT_EQ(alice.tokenId, "alice@example.com");
  EXPECT_FALSE(alice.user);
  EXPECT_EQ(alice.kind, OathKind::kTotp);
  EXPECT_EQ(alice.parameters.algorithm, OathAlgorithm::kSha1);
  EXPECT_EQ(alice.parameters.digits, 6);
  EXPECT_EQ(alice.parameters.period, 30);
  EXPECT_EQ(test::secretHex(alice), kHex);
  const ImportedToken& bob = result.tokens[1];
  EXPECT_EQ(bob.parameters.algorithm, OathAlgorithm::kSha512);
  EXPECT_EQ(bob.parameters.digits, 8);
  EXPECT_EQ(bob.parameters.period, 60);
  EXPECT_EQ(test::secretHex(bob), kHex) << "lower-case Base32";
  const ImportedToken& carol = result.tokens[2];
  EXPECT_EQ(carol.tokenId, "carol");
  EXPECT_EQ(carol.kind, OathKind::kHotp);
  EXPECT_EQ(carol.counter, 7u);
  EXPECT_EQ(result.tokens[3].parameters.algorithm, OathAlgorithm::kSha256);
  EXPECT_EQ(test::secretHex(result.tokens[3]), kHex) << "padded Base32, percent-encoded";
}

TEST(OtpauthUris, Refusals) {
  const std::string s = std::string("secret=") + kBase32;
  const std::vector<test::Refusal> cases = {
      {"an empty file", "", "no token"},
      {"not a URI", "otpauth://totp/a b?" + s + "\n", "line 1: not a URI"},
      {"another scheme", "https://totp/alice?" + s + "\n", "not an otpauth:// URI"},
      {"another type", "otpauth://motp/alice?" + s + "\n", "the type is not totp or hotp"},
      {"no label", "otpauth://totp?" + s + "\n", "the label"},
      {"a label of two segments", "otpauth://totp/a/b?" + s + "\n", "the label is not one path segment"},
      {"an account that is no token id", "otpauth://totp/Example:al%20ice?" + s + "\n", "the account is not"},
      {"an empty account", "otpauth://totp/Example:?" + s + "\n", "the account is not"},
      {"a NUL in the label", "otpauth://totp/al%00ice?" + s + "\n", "NUL"},
      {"no query", "otpauth://totp/alice\n", "no secret"},
      {"no secret", "otpauth://totp/alice?issuer=x\n", "no secret"},
      {"a secret twice", "otpauth://totp/alice?" + s + "&" + s + "\n", "secret appears twice"},
      {"a short secret", "otpauth://totp/alice?secret=GEZDGNBVGY3TQOI\n", "the secret is not"},
      {"a secret that is not Base32", "otpauth://totp/alice?secret=" + std::string(kBase32).substr(0, 31) + "1\n",
       "the secret is not"},
      {"an unknown parameter", "otpauth://totp/alice?" + s + "&pin=1\n", "unknown parameter"},
      {"MD5", "otpauth://totp/alice?" + s + "&algorithm=MD5\n", "the algorithm"},
      {"SHA-1 with a dash", "otpauth://totp/alice?" + s + "&algorithm=SHA-1\n", "the algorithm"},
      {"7 digits", "otpauth://totp/alice?" + s + "&digits=7\n", "the digits"},
      {"a period of 0", "otpauth://totp/alice?" + s + "&period=0\n", "the period"},
      {"a period of letters", "otpauth://totp/alice?" + s + "&period=x\n", "the period"},
      {"a huge period", "otpauth://totp/alice?" + s + "&period=99999999999\n", "the period"},
      {"hotp without a counter", "otpauth://hotp/alice?" + s + "\n", "without a counter"},
      {"totp with a counter", "otpauth://totp/alice?" + s + "&counter=1\n", "with a counter"},
      {"hotp with a period", "otpauth://hotp/alice?" + s + "&counter=1&period=30\n", "with a period"},
      {"a negative counter", "otpauth://hotp/alice?" + s + "&counter=-1\n", "the counter"},
      {"another issuer", "otpauth://totp/Example:alice?" + s + "&issuer=Other\n", "the issuer"},
      {"a token twice", "otpauth://totp/alice?" + s + "\notpauth://totp/alice?" + s + "\n", "token alice appears more than once"},
      {"a good line and a bad one", "otpauth://totp/alice?" + s + "\nhttp://x\n", "line 2:"},
  };
  for (const test::Refusal& c : cases) test::expectRefused(c, importOtpauth(c.text), {kBase32, "GEZDGNBV"});
}

}  // namespace
}  // namespace quorvin::oath
