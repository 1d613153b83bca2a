// PSKC containers: the samples of RFC 6030 (tests/data/pskc), plain and
// encrypted under a pre-shared key with each value's MAC checked, and a
// table of changed containers that import nothing.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "import_checks.h"
#include "oath/import_pskc.h"
#include "test_support.h"

namespace quorvin::oath {
namespace {

constexpr char kHex[] = "3132333435363738393031323334353637383930";
const std::vector<uint8_t> kPreSharedKey = quorvin::test::fromHex("12345678901234567890123456789012");

std::string sample(const std::string& name) {
  std::ifstream in(std::string(QUORVIN_TEST_DATA_DIR) + "/pskc/" + name);
  EXPECT_TRUE(in.good()) << name;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

void expectRfcHotpKey(const ImportedToken& t) {
  EXPECT_EQ(t.tokenId, "12345678");
  EXPECT_EQ(t.kind, OathKind::kHotp);
  EXPECT_EQ(t.parameters.algorithm, OathAlgorithm::kSha1);
  EXPECT_EQ(t.parameters.digits, 8);
  EXPECT_EQ(t.counter, 0u);
  EXPECT_EQ(test::secretHex(t), kHex);
}

TEST(PskcContainers, Rfc6030PlainSample) {
  const ImportResult result = importPskc(sample("rfc6030_figure3.xml"), {});
  ASSERT_TRUE(result.ok()) << result.refusals[0];
  ASSERT_EQ(result.tokens.size(), 1u);
  expectRfcHotpKey(result.tokens[0]);
  EXPECT_FALSE(result.tokens[0].user);
}

TEST(PskcContainers, Rfc6030EncryptedSampleWithItsMac) {
  const ImportResult result = importPskc(sample("rfc6030_figure6.xml"), {kPreSharedKey, {{"12345678", "alice"}}});
  ASSERT_TRUE(result.ok()) << result.refusals[0];
  ASSERT_EQ(result.tokens.size(), 1u);
  expectRfcHotpKey(result.tokens[0]);
  EXPECT_EQ(result.tokens[0].user, "alice") << "the mapping gives the user";
}

TEST(PskcContainers, Rfc6030DevicePinIsNoToken) {
  // The PIN key is the device's own (PINUsageMode Local): the HOTP key is
  // the one token.
  const ImportResult result = importPskc(sample("rfc6030_figure4.xml"), {});
  ASSERT_TRUE(result.ok()) << result.refusals[0];
  ASSERT_EQ(result.tokens.size(), 1u);
  expectRfcHotpKey(result.tokens[0]);
}

TEST(PskcContainers, Rfc6030MinimalSampleIsRefused) {
  // Figure 2 shows the container's shape with a 4-byte secret and no
  // response format: not a token this system can verify.
  const test::Refusal c{"figure 2", "", "AlgorithmParameters/ResponseFormat"};
  test::expectRefused(c, importPskc(sample("rfc6030_figure2.xml"), {}), {"MTIzNA=="});
}

// A TOTP key of this file's own, with a suite, a time step and a drift, and
// its user from the key's UserId.
TEST(PskcContainers, TimeBasedKey) {
  const std::string file = R"(<?xml version="1.0"?>
<KeyContainer Version="1.0" xmlns="urn:ietf:params:xml:ns:keyprov:pskc">
  <KeyPackage>
    <Key Id="tok-1" Algorithm="urn:ietf:params:xml:ns:keyprov:pskc:totp">
      <AlgorithmParameters>
        <Suite>HMAC-SHA256</Suite>
        <ResponseFormat Length="6" Encoding="DECIMAL"/>
      </AlgorithmParameters>
      <UserId>bob</UserId>
      <Data>
        <Secret><PlainValue>MTIzNDU2Nzg5MDEyMzQ1Njc4OTAxMjM0NTY3ODkwMTI=</PlainValue></Secret>
        <Time><PlainValue>0</PlainValue></Time>
        <TimeInterval><PlainValue>60</PlainValue></TimeInterval>
        <TimeDrift><PlainValue>-2</PlainValue></TimeDrift>
      </Data>
    </Key>
  </KeyPackage>
</KeyContainer>
)";
  const ImportResult result = importPskc(file, {});
  ASSERT_TRUE(result.ok()) << result.refusals[0];
  const ImportedToken& t = result.tokens[0];
  EXPECT_EQ(t.tokenId, "tok-1");
  EXPECT_EQ(t.user, "bob");
  EXPECT_EQ(t.kind, OathKind::kTotp);
  EXPECT_EQ(t.parameters.algorithm, OathAlgorithm::kSha256);
  EXPECT_EQ(t.parameters.period, 60);
  EXPECT_EQ(t.drift, -2);
  EXPECT_EQ(t.secretSize, 32);

  // A time step of none (found by the fuzzer) or past the longest is refused.
  for (const char* interval : {"0", "00", "3601"}) {
    SCOPED_TRACE(interval);
    std::string bad = file;
    const std::string at = "<TimeInterval><PlainValue>60</PlainValue>";
    bad.replace(bad.find(at), at.size(),
                std::string("<TimeInterval><PlainValue>") + interval + "</PlainValue>");
    const ImportResult refused = importPskc(bad, {});
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.refusals[0].find("is out of range"), std::string::npos) << refused.refusals[0];
  }
}

// The Base64 of an encrypted value whose MAC is right under the RFC's MAC
// key: a changed ciphertext with a MAC made for it decrypts to something
// else, so the table's MAC failures are failures of the MAC alone.
std::string macOf(const std::string& base64) {
  uint8_t raw[256];
  if (base64.size() / 4 * 3 > sizeof raw) return "";
  const int size = EVP_DecodeBlock(raw, reinterpret_cast<const uint8_t*>(base64.data()), static_cast<int>(base64.size()));
  const auto macKey = quorvin::test::fromHex("1122334455667788990011223344556677889900");
  uint8_t mac[20];
  unsigned int macSize = 0;
  // EVP_DecodeBlock counts the padding's bytes as decoded ones.
  const std::size_t padding = base64.size() - base64.find_last_not_of('=') - 1;
  HMAC(EVP_sha1(), macKey.data(), static_cast<int>(macKey.size()), raw,
       static_cast<std::size_t>(size) - padding, mac, &macSize);
  char out[64];
  EVP_EncodeBlock(reinterpret_cast<uint8_t*>(out), mac, 20);
  return out;
}

std::string withoutMacMethod(std::string text) {
  const std::size_t from = text.find("<MACMethod"), to = text.find("</MACMethod>");
  return text.erase(from, to + std::strlen("</MACMethod>") - from);
}

TEST(PskcContainers, Refusals) {
  const std::string plain = sample("rfc6030_figure3.xml");
  const std::string sealed = sample("rfc6030_figure6.xml");
  const std::string cipher = "AAECAwQFBgcICQoLDA0OD+cIHItlB3Wra1DUpxVvOx2lef1VmNPCMl8jwZqIUqGv";
  const std::string mac = "Su+NvtQfmvfJzF6bmQiJqoLRExc=";
  ASSERT_EQ(macOf(cipher), mac) << "the table's MAC helper";
  // The ciphertext with its last block's first byte changed, and a right MAC for it.
  std::string changedCipher = cipher;
  changedCipher[44] = changedCipher[44] == 'A' ? 'B' : 'A';
  struct Case {
    test::Refusal refusal;
    std::vector<uint8_t> key;
  };
  const std::vector<Case> cases = {
      {{"a changed MAC", replaced(sealed, "Su+NvtQf", "Su+NvtQg"), "element ValueMAC: does not match"}, kPreSharedKey},
      {{"a changed ciphertext", replaced(sealed, cipher, changedCipher), "does not match"}, kPreSharedKey},
      {{"a changed IV", replaced(sealed, "AAECAwQF", "AAECAwQG"), "does not match"}, kPreSharedKey},
      {{"a changed ciphertext with its MAC", replaced(replaced(sealed, cipher, changedCipher), mac, macOf(changedCipher)),
        "does not decrypt"}, kPreSharedKey},
      {{"the MAC removed", replaced(sealed, "<ValueMAC>Su+NvtQfmvfJzF6bmQiJqoLRExc=\n                    </ValueMAC>", ""),
        "has no ValueMAC"}, kPreSharedKey},
      {{"the MAC method removed", withoutMacMethod(sealed), "the container has no MACMethod to check it"}, kPreSharedKey},
      {{"another pre-shared key", sealed, "does not"}, quorvin::test::fromHex("12345678901234567890123456789013")},
      {{"no pre-shared key", sealed, "no 16-byte pre-shared key"}, {}},
      {{"a changed MAC key", replaced(sealed, "ESIzRFVmd4iZ", "ESIzRFVmd4ia"), "does not match"}, kPreSharedKey},
      {{"another MAC algorithm", replaced(sealed, "xmldsig#hmac-sha1", "xmldsig#hmac-sha256"), "element MACMethod"},
       kPreSharedKey},
      {{"another cipher", replaced(sealed, "xmlenc#aes128-cbc\"/>\n                        <xenc:CipherData>",
                                   "xmlenc#aes256-cbc\"/>\n                        <xenc:CipherData>"),
        "element EncryptedValue: is not encrypted with"}, kPreSharedKey},
      {{"a secret that is not Base64", replaced(plain, "MTIzNDU2Nzg5MDEy", "MTIzNDU2Nzg5MDE*"), "element PlainValue: is not Base64"}, {}},
      {{"a short secret", replaced(plain, "MTIzNDU2Nzg5MDEyMzQ1Njc4OTA=", "MTIzNDU2Nzg5"), "element Secret: is not 10 to 64"}, {}},
      {{"no secret", replaced(plain, "<Secret>", "<Counter2>"), "not well-formed"}, {}},
      {{"7 digits", replaced(plain, "Length=\"8\"", "Length=\"7\""), "element ResponseFormat: its Length"}, {}},
      {{"hexadecimal codes", replaced(plain, "DECIMAL", "HEXADECIMAL"), "its Encoding"}, {}},
      {{"an unknown algorithm", replaced(plain, "pskc:hotp", "pskc:ocra"), "element Key: Id=12345678: its Algorithm"}, {}},
      {{"an Id that is no token id", replaced(plain, "Id=\"12345678\"", "Id=\"12 345678\""), "its Id is not a token id"}, {}},
      {{"a negative counter", replaced(plain, "<PlainValue>0</PlainValue>", "<PlainValue>-1</PlainValue>"), "is out of range"}, {}},
      {{"a counter of letters", replaced(plain, "<PlainValue>0</PlainValue>", "<PlainValue>x</PlainValue>"), "is not an integer"}, {}},
      {{"a counter on a TOTP key", replaced(plain, "pskc:hotp", "pskc:totp"), "a TOTP key holds a counter"}, {}},
      {{"an unknown element", replaced(plain, "<Issuer>", "<Colour>blue</Colour><Issuer>"), "element Colour: is not taken here"}, {}},
      {{"two secrets", replaced(plain, "</Secret>", "</Secret><Secret><PlainValue>MTIzNDU2Nzg5MDEyMzQ1Njc4OTA=</PlainValue></Secret>"),
        "element Secret: appears twice"}, {}},
      {{"another version", replaced(plain, "Version=\"1.0\"", "Version=\"2.0\""), "its Version"}, {}},
      {{"another namespace", replaced(plain, "urn:ietf:params:xml:ns:keyprov:pskc\"", "urn:example\""), "is not a KeyContainer"}, {}},
      {{"a document type", replaced(plain, "<KeyContainer", "<!DOCTYPE KeyContainer [<!ENTITY x \"y\">]>\n<KeyContainer"),
        "document type"}, {}},
      {{"not XML", "<KeyContainer", "not well-formed XML"}, {}},
      {{"an empty file", "", "not well-formed"}, {}},
      {{"a NUL", replaced(plain, "<Issuer>", std::string("<Issuer>\0", 9)), "not UTF-8"}, {}},
      {{"Latin-1", replaced(plain, "<Issuer>Issuer", "<Issuer>Issu\xe9r"), "not UTF-8"}, {}},
      {{"a key twice", replaced(plain, "</KeyPackage>", "</KeyPackage>" + plain.substr(plain.find("<KeyPackage>"),
        plain.find("</KeyPackage>") - plain.find("<KeyPackage>")) + "</KeyPackage>"), "appears more than once"}, {}},
      {{"a PIN checked by the verifier", replaced(sample("rfc6030_figure4.xml"), "PINUsageMode=\"Local\"", "PINUsageMode=\"Prepend\""),
        "element PINPolicy: only a PIN the device asks for"}, {}},
      {{"a PIN key no key asks for", replaced(sample("rfc6030_figure4.xml"), "PINKeyId=\"123456781\"", "PINKeyId=\"9\""),
        "a PIN key that no key"}, {}},
      {{"an expiry date", replaced(plain, "</Data>", "</Data><Policy><ExpiryDate>2030-01-01T00:00:00Z</ExpiryDate></Policy>"),
        "element ExpiryDate: is not taken here"}, {}},
  };
  for (const Case& c : cases) {
    PskcOptions options;
    options.preSharedKey = c.key;
    test::expectRefused(c.refusal, importPskc(c.refusal.text, options), {"MTIzNDU2Nzg5MDEy", "1234567890", kHex});
  }
}

// The XML library reports nothing of a file on standard error, whatever
// its bytes: a converter's message would show them, secrets among them. A
// declared encoding is ignored: the file is read as UTF-8.
TEST(PskcContainers, NothingOnStandardError) {
  const std::string plain = sample("rfc6030_figure3.xml");
  const std::string inputs[] = {
      std::string("\x00\x00\x00<\x00\x00\x00?\x00\x00\x00x\x00\x00\x00m\xff\xff\xff\xff", 20),
      "<?xml version=\"1.0\" encoding=\"SHIFT_JIS\"?><a>\xff\xfe \x80\x81</a>",
      "<?xml version=\"1.0\" encoding=\"CP1252\"?><a>\x81\x8d\x8f</a>",
      "<?xml version=\"1.0\" encoding=\"UTF-32\"?><a>\xc3\xa9</a>",
      "<?xml version=\"1.0\" encoding=\"ISO-2022-JP\"?><a>\xe2\x82\xac</a>",
      "<KeyContainer",
      "<?xml version=\"1.0\"?><!DOCTYPE a SYSTEM \"file:///etc/passwd\"><a/>",
  };
  for (const std::string& input : inputs) {
    ::testing::internal::CaptureStderr();
    const ImportResult result = importPskc(input, {});
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(printed, "");
  }
}

}  // namespace
}  // namespace quorvin::oath
