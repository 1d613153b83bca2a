// Whoever can write the store but does not hold the record key must not be
// able to move a record to another token, edit a record (the record's own
// seal is an unkeyed digest, which anyone can recompute) or the state the
// store keeps beside it, or bring back a passcode accepted before. Each such
// row reads as damaged, and nothing reads it as anything else.
#include <nlohmann/json.hpp>

#include "src/api/record_key.h"
#include "src/primitives/base64.h"
#include "src/primitives/sha256.h"
#include "src/record/record_envelope.h"
#include "store/row_binding.h"
#include "tool_fixture.h"

namespace quorvin::test {
namespace {

using store::sqlInteger;
using store::sqlText;

class StoreIntegrity : public ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_EQ(readRecordKeyFile(keyFile_.c_str(), key_), KeyStatus::kLoaded);
  }

  // row reads |token|'s row as the store does.
  store::TokenRow row(const std::string& token) {
    store::Store s;
    store::TokenRow found;
    std::string error;
    EXPECT_TRUE(store::openStore(store_, store::StoreAccess::kRead, nullptr, s, error)) << error;
    EXPECT_EQ(store::readToken(s, token, found, error), store::StoreStatus::kOk) << error;
    store::closeStore(s);
    return found;
  }

  std::string lastReason() {
    const auto rows = sql("SELECT reason FROM events ORDER BY id DESC LIMIT 1");
    return rows.empty() ? std::string("(no event)") : rows[0][0].value_or("(null)");
  }

  RecordKey key_{};
};
INSTANTIATE_TEST_SUITE_P(Stores, StoreIntegrity, storeBackends(), backendName);

// resealed returns |text| with ciphertext byte |index| flipped and the
// record's digest computed again, as anyone can without the key.
std::string resealed(const std::string& text, std::size_t index) {
  uint8_t sealed[kRecordDecodeBufferSize] = {};
  base64Decode(text.c_str(), kRecordTextLength, sealed);
  sealed[index] ^= 0x80;
  Sha256Context sha;
  sha256Init(sha);
  sha256Update(sha, sealed, kRecordCiphertextSize);
  sha256Final(sha, sealed + kRecordDigestOffset);
  char out[kRecordTextSize] = {};
  base64Encode(sealed, kSealedRecordSize, out);
  return out;
}

TEST_P(StoreIntegrity, EditedOrMovedRowsAreDamagedAndLeftAsTheyWere) {
  const std::string bobSeed(64, '3');
  issue("alice");
  issue("bob", bobSeed);
  const std::string alicePasscode = passcodeOf(kSeedHex, kNowStep);
  ASSERT_EQ(run({"verify", "bob", passcodeOf(bobSeed, kNowStep)}).status, 0);
  ASSERT_EQ(run({"verify", "bob", "00000000"}).status, 1);
  const store::TokenRow alice = row("alice");
  const store::TokenRow bob = row("bob");

  // The library itself opens the edited text: its seal stops nothing.
  const std::string edited = resealed(bob.recordText, 100);
  uint8_t plaintext[kRecordPlaintextSize];
  TokenRecord record{};
  ASSERT_EQ(openRecord(key_, edited.c_str(), plaintext, record), RecordStatus::kOpened);

  const struct {
    const char* what;
    std::string set;  // an UPDATE of bob's row
    std::vector<store::SqlValue> params;
    const char* reason;
  } cases[] = {
      {"alice's record in bob's row", "record_text = $1", {sqlText(alice.recordText)},
       "bound to another token"},
      {"alice's record and binding in bob's row", "record_text = $1, binding = $2",
       {sqlText(alice.recordText), sqlText(alice.binding)}, "bound to another token"},
      {"a ciphertext byte flipped, the seal recomputed", "record_text = $1", {sqlText(edited)},
       "damaged"},
      {"the replay floor lowered", "replay_floor = $1", {sqlInteger(0)}, "damaged"},
      {"the failure count cleared", "failures = $1", {sqlInteger(0)}, "damaged"},
      {"the token disabled", "disabled = $1", {sqlInteger(1)}, "damaged"},
      // A copy cannot pass for a later life of the token, nor for one from
      // before generations.
      {"the generation raised", "generation = generation + $1", {sqlInteger(100)}, "damaged"},
      {"the generation cleared", "generation = $1", {sqlInteger(0)}, "damaged"},
      {"the binding removed", "binding = NULL", {}, "damaged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<store::SqlValue> params = c.params;
    params.push_back(sqlText("bob"));
    sql("UPDATE tokens SET " + c.set + " WHERE id = $" + std::to_string(params.size()), params);
    const std::vector<store::SqlRow> before = sql("SELECT * FROM tokens WHERE id = 'bob'");

    // Alice's passcode does not log in as bob; nothing reads the row.
    expectError(run({"verify", "bob", alicePasscode}), "the row of bob");
    EXPECT_EQ(lastReason(), c.reason);
    expectError(run({"sync", "bob", passcodeOf(bobSeed, kNowStep + 1)}), "left as it was");
    expectError(run({"code", "bob"}), "damaged");
    expectError(run({"inspect", "bob"}), "damaged");
    // Writers that bind the row anew refuse it rather than bless the edit.
    expectError(run({"unlock", "bob"}), "damaged");
    expectError(run({"enable", "bob"}), "damaged");
    EXPECT_EQ(sql("SELECT * FROM tokens WHERE id = 'bob'"), before);

    sql("UPDATE tokens SET record_text = $1, replay_floor = $2, disabled = 0, failures = $3,"
        " binding = $4, generation = $5 WHERE id = 'bob'",
        {sqlText(bob.recordText), sqlInteger(bob.state.replayFloor),
         sqlInteger(bob.state.throttle.failures), sqlText(bob.binding),
         sqlInteger(bob.state.generation)});
  }
  // Restored, the row works again.
  EXPECT_EQ(run({"verify", "bob", passcodeOf(bobSeed, kNowStep + 1)}).status, 0);
}

// An insider with the key can write an old record text back with a valid
// binding; the replay floor still refuses the passcodes accepted since.
TEST_P(StoreIntegrity, OldRecordWrittenBackDoesNotReopenAcceptedPasscodes) {
  issue("alice");
  const std::string old = storedRecord("alice");
  const std::string passcode = passcodeOf(kSeedHex, kNowStep);
  ASSERT_EQ(run({"verify", "alice", passcode}).status, 0);

  store::TokenRow restored = row("alice");
  EXPECT_EQ(restored.state.replayFloor, kNowStep);
  restored.recordText = old;
  restored.binding = store::bindingOf(key_, restored);
  sql("UPDATE tokens SET record_text = $1, binding = $2 WHERE id = 'alice'",
      {sqlText(restored.recordText), sqlText(restored.binding)});

  const ToolRun replay = runAt(kNow + 5, {"verify", "alice", passcode});
  EXPECT_EQ(replay.status, 1) << replay.err;
  EXPECT_EQ(replay.out, "rejected\n");
  EXPECT_EQ(lastReason(), "replay below the store's floor");
  // A counted failure; the record the library returned is stored, the floor
  // stays where it was.
  EXPECT_EQ(row("alice").state.throttle.failures, 1);
  EXPECT_EQ(row("alice").state.replayFloor, kNowStep);
  EXPECT_NE(storedRecord("alice"), old);
  // The next minute's passcode is beyond the floor.
  EXPECT_EQ(runAt(kNow + 60, {"verify", "alice", passcodeOf(kSeedHex, kNowStep + 1)}).status, 0);
  EXPECT_EQ(row("alice").state.replayFloor, kNowStep + 1);
}

// A passcode of the wrong form is a rejection the store counts, as the
// library treats it; the event says why.
TEST_P(StoreIntegrity, MalformedPasscodesAreCountedRejections) {
  issue("alice");
  const std::string now = passcodeOf(kSeedHex, kNowStep);
  std::string upper = hashedPasscodeOf(now);
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  const struct {
    std::vector<std::string> args;
  } cases[] = {
      {{"verify", "alice", "1234567"}},
      {{"verify", "alice", "123456789"}},
      {{"verify", "alice", "1234567a"}},
      {{"verify", "alice", " 2345678"}},
      {{"sync", "alice", ""}},
      {{"verify", "alice", upper, "--hashed"}},
      {{"verify", "alice", now, "--hashed"}},
  };
  // Throttling would refuse from the fifth failure on.
  const std::vector<std::string> noThrottle{"QUORVIN_THROTTLE_FAILURES=0"};
  int64_t count = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[2]);
    const ToolRun r = runWith(noThrottle, c.args);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "rejected\n");
    EXPECT_EQ(lastReason(), "malformed");
    EXPECT_EQ(row("alice").state.throttle.failures, ++count);
  }
}

// The first-minute passcode is accepted after a wrong one, and each reason
// of the log is one of the documented words.
TEST_P(StoreIntegrity, EventsSayWhy) {
  issue("alice");
  const std::string now = passcodeOf(kSeedHex, kNowStep);
  const std::string wrong = now == "00000000" ? "11111111" : "00000000";
  ASSERT_EQ(run({"verify", "alice", wrong}).status, 1);
  ASSERT_EQ(run({"verify", "alice", now}).status, 0);
  ASSERT_EQ(run({"verify", "alice", now}).status, 1);
  ASSERT_EQ(run({"disable", "alice"}).status, 0);
  const ToolRun refused = run({"verify", "alice", now});
  EXPECT_EQ(refused.status, 3);
  EXPECT_EQ(refused.out, "refused: the token is disabled (enable re-enables it)\n");
  expectError(run({"verify", "nobody", now}), "unknown token nobody");

  const ToolRun log = run({"log", "--json"});
  ASSERT_EQ(log.status, 0) << log.err;
  const auto events = nlohmann::json::parse(log.out);
  const std::vector<std::pair<std::string, nlohmann::json>> expected{
      {"rejected", "no match"}, {"accepted", nullptr},       {"rejected", "replay"},
      {"refused", "disabled"},  {"unknown", "unknown token"},
  };
  ASSERT_EQ(events.size(), expected.size()) << log.out;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(events[i]["result"], expected[i].first);
    EXPECT_EQ(events[i]["reason"], expected[i].second);
    EXPECT_EQ(events[i]["time"], "2023-11-14T22:13:20Z");
    EXPECT_EQ(events[i]["export"], "athn");
    EXPECT_TRUE(events[i].contains("drift_before") && events[i].contains("drift_after"));
  }
  EXPECT_EQ(events[1]["token"], "alice");
  EXPECT_EQ(events[1]["drift_after"], 0);
  EXPECT_EQ(events[3]["drift_after"], nullptr);
}

}  // namespace
}  // namespace quorvin::test
