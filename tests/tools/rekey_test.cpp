// Key rotation: every record that opens under the current key is resealed
// under the new one in one transaction; afterwards every token verifies under
// the new key with its state intact, and the old key opens nothing.
#include "src/api/record_key.h"
#include "src/record/record_envelope.h"
#include "tool_fixture.h"

namespace quorvin::test {
namespace {

using store::sqlText;

class Rekey : public ToolTest {};
INSTANTIATE_TEST_SUITE_P(Stores, Rekey, storeBackends(), backendName);

RecordKey keyIn(const std::string& path) {
  RecordKey key{};
  EXPECT_EQ(readRecordKeyFile(path.c_str(), key), KeyStatus::kLoaded);
  return key;
}

bool opensUnder(const RecordKey& key, const std::string& text) {
  uint8_t plaintext[kRecordPlaintextSize];
  TokenRecord record{};
  return text.size() == kRecordTextLength &&
         openRecord(key, text.c_str(), plaintext, record) == RecordStatus::kOpened;
}

TEST_P(Rekey, ResealsEveryRecordThatOpensAndListsTheRest) {
  const std::string bobSeed(64, '7');
  issue("alice");
  issue("bob", bobSeed);
  ASSERT_EQ(run({"verify", "alice", passcodeOf(kSeedHex, kNowStep)}).status, 0);
  // Two records the current key cannot open: damaged, and from elsewhere.
  std::string damaged = storedRecord("alice");
  damaged[50] = damaged[50] == 'A' ? 'B' : 'A';
  const std::string otherKey = scratch_.file("other.key");
  ASSERT_EQ(run({"keygen", "--out", otherKey}).status, 0);
  ASSERT_EQ(
      run({"--store", scratch_.file("other.db"), "--key-file", otherKey, "issue", "dave"}).status,
      0);
  const std::string foreign = run({"--store", scratch_.file("other.db"), "export"}).out;
  const std::string foreignText = foreign.substr(5, kRecordTextLength);
  sql("INSERT INTO tokens (id, record_text) VALUES ('carol', $1), ('dave', $2)",
      {sqlText(damaged), sqlText(foreignText)});

  const std::string newKey = scratch_.file("new.key");
  ASSERT_EQ(run({"keygen", "--out", newKey}).status, 0);
  const ToolRun rekey = run({"rekey", "--new-key-file", newKey});
  EXPECT_EQ(rekey.status, 1) << rekey.err;
  EXPECT_EQ(rekey.out,
            "left as it was: carol (does not open under the current key)\n"
            "left as it was: dave (does not open under the current key)\n"
            "resealed 2 records, left 2 as they were; the record key setting must now name " +
                newKey + "\n");
  EXPECT_EQ(storedRecord("carol"), damaged);
  EXPECT_EQ(storedRecord("dave"), foreignText);

  const RecordKey oldKey = keyIn(keyFile_);
  const RecordKey next = keyIn(newKey);
  for (const std::string token : {"alice", "bob", "carol", "dave"})
    EXPECT_FALSE(opensUnder(oldKey, storedRecord(token))) << token;
  EXPECT_TRUE(opensUnder(next, storedRecord("alice")));
  EXPECT_TRUE(opensUnder(next, storedRecord("bob")));
  expectError(run({"verify", "bob", passcodeOf(bobSeed, kNowStep)}), "damaged");

  // Under the new key every token verifies, its usage state carried over.
  const std::vector<std::string> withNew{"QUORVIN_RECORD_KEY_FILE=" + newKey};
  EXPECT_EQ(runWith(withNew, {"verify", "alice", passcodeOf(kSeedHex, kNowStep)}).status, 1);
  EXPECT_EQ(runWith(withNew, {"verify", "bob", passcodeOf(bobSeed, kNowStep)}).status, 0);
  const ToolRun inspect = runWith(withNew, {"inspect", "alice"});
  EXPECT_NE(inspect.out.find("accepted           1\n"), std::string::npos) << inspect.out;
  EXPECT_NE(inspect.out.find("rejected           1\n"), std::string::npos) << inspect.out;
  EXPECT_EQ(runWith(withNew, {"code", "bob"}).out, passcodeOf(bobSeed, kNowStep) + "\n");

  // Back again, with every record opening: status 0.
  sql("DELETE FROM tokens WHERE id IN ('carol', 'dave')");
  const ToolRun back = runWith(withNew, {"rekey", "--new-key-file", keyFile_});
  EXPECT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(back.out.rfind("resealed 2 records, left 0 as they were", 0), 0u) << back.out;
  EXPECT_EQ(runAt(kNow + 60, {"verify", "alice", passcodeOf(kSeedHex, kNowStep + 1)}).status, 0);
}

TEST_P(Rekey, RefusesWithoutAUsableNewKey) {
  issue("alice");
  const std::string record = storedRecord("alice");
  expectError(run({"rekey"}), "--new-key-file FILE is required");
  expectError(run({"rekey", "--new-key-file", scratch_.file("none.key")}),
              "new record key file " + scratch_.file("none.key") + " does not exist (--new-key-file)");
  expectError(run({"rekey", "--new-key-file", keyFile_}), "the new record key is the current one");
  expectError(runWith({"QUORVIN_RECORD_KEY_FILE=" + scratch_.file("none.key")},
                      {"rekey", "--new-key-file", keyFile_}),
              "record key file " + scratch_.file("none.key") + " does not exist (QUORVIN_RECORD_KEY_FILE)");
  EXPECT_EQ(storedRecord("alice"), record);
}

}  // namespace
}  // namespace quorvin::test
