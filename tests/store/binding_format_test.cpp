// A row's binding is a stored format: every store holds bindings made so,
// and a change in how a row is framed would turn every row in it damaged.
// Fixed rows under a fixed key are bound here again by OpenSSL's HMAC over
// the framing the rows have always had: each field by its four-byte
// big-endian length, each number as an eight-byte field, the parts added
// since the first rows only when they hold something, a console account's
// change time unframed at the end; the key the SHA-256 of the kind's label
// (with its NUL) and the record key's words.
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "store/console_accounts.h"
#include "store/row_binding.h"
#include "store/user_row.h"
#include "tool_fixture.h"

namespace quorvin::test {
namespace {

constexpr RecordKey kKey{{0x01234567, 0x89abcdef, 0xfedcba98, 0x76543210}};

std::string bigEndian(uint64_t value, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xff);
  return out;
}
std::string field(const std::string& text) { return bigEndian(text.size(), 4) + text; }
std::string number(int64_t value) { return field(bigEndian(static_cast<uint64_t>(value), 8)); }

std::string opensslBinding(const char* label, const std::string& message) {
  std::string material(label, std::strlen(label) + 1);
  for (const uint32_t word : kKey.words) material += bigEndian(word, 4);
  unsigned char derived[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(material.data()), material.size(), derived);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macSize = 0;
  HMAC(EVP_sha256(), derived, sizeof derived,
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &macSize);
  std::string hex;
  char digits[3];
  for (unsigned int i = 0; i < macSize; ++i) {
    std::snprintf(digits, sizeof digits, "%02x", mac[i]);
    hex += digits;
  }
  return hex;
}

TEST(BindingFormat, TokenRowsFrameAsTheyAlwaysHave) {
  store::TokenRow plain{};
  plain.token = "alice";
  plain.recordText = "a record's text";
  plain.state.replayFloor = 29000000;
  plain.state.disabled = false;
  plain.state.throttle = store::ThrottleState{2, 1700000000, "ab12"};
  const std::string plainMessage = field("alice") + field("a record's text") + number(29000000) +
                                   number(0) + number(2) + number(1700000000) + field("ab12");
  EXPECT_EQ(store::bindingOf(kKey, plain),
            opensslBinding("quorvin store row binding", plainMessage));

  // Every part a later version added, each after the first rows' fields.
  store::TokenRow full = plain;
  full.state.disabled = true;
  full.state.enrolment.expires = 1700003600;
  full.state.pin.hash = "$argon2id$v=19$m=65536,t=2,p=1$c2FsdA$aGFzaA";
  full.state.pin.changedAt = 1699990000;
  full.state.generation = 7;
  full.state.clock = store::ClockFix{100, 200, 150, 160};
  full.state.owner = "bob";
  const std::string fullMessage =
      field("alice") + field("a record's text") + number(29000000) + number(1) + number(2) +
      number(1700000000) + field("ab12") + field("enrolment") + number(1700003600) + number(0) +
      field("pin") + field(full.state.pin.hash) + number(1699990000) + field("generation") +
      number(7) + field("clock") + number(100) + number(200) + number(150) + number(160) +
      field("owner") + field("bob");
  EXPECT_EQ(store::bindingOf(kKey, full), opensslBinding("quorvin store row binding", fullMessage));
}

TEST(BindingFormat, UserRowsFrameAsTheyAlwaysHave) {
  store::UserRow user{};
  user.name = "bob";
  user.throttle = store::ThrottleState{1, 1700000001, ""};
  user.pin.hash = "a PIN's hash";
  user.pin.changedAt = 5;
  user.backupCodes = {"aa", "bb"};
  const std::string before = field("bob") + number(1) + number(1700000001) + field("") +
                             field("a PIN's hash") + number(5) + number(2) + field("aa") +
                             field("bb");
  EXPECT_EQ(store::userBindingOf(kKey, user), opensslBinding("quorvin store user binding", before));
  user.generation = 3;
  EXPECT_EQ(store::userBindingOf(kKey, user),
            opensslBinding("quorvin store user binding", before + field("generation") + number(3)));
}

// A console account is bound where it is stored; its row is read back.
TEST_F(SqliteToolTest, ConsoleAccountsFrameAsTheyAlwaysHave) {
  issue("carol-token");  // which makes the store
  store::Store handle;
  std::string error;
  ASSERT_TRUE(store::openStore(store_, store::StoreAccess::kChange, nullptr, handle, error))
      << error;
  const store::ConsoleAccount account{"carol", store::ConsoleRole::kHelpdesk, "carol-token",
                                      "a password's hash", 1700000002};
  ASSERT_EQ(store::addAccount(handle, kKey, account, error), store::StoreStatus::kOk) << error;
  store::closeStore(handle);
  const auto rows = sql("SELECT binding FROM console_accounts WHERE name = 'carol'");
  ASSERT_EQ(rows.size(), 1u);
  const std::string message = field("carol") + field("helpdesk") + field("carol-token") +
                              field("a password's hash") + bigEndian(1700000002, 8);
  EXPECT_EQ(rows[0][0].value_or(""), opensslBinding("quorvin console account binding", message));
}

}  // namespace
}  // namespace quorvin::test
