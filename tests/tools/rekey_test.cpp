// Key rotation: every record that opens under the current key is resealed
// under the new one in one transaction; afterwards every token verifies under
// the new key with its state intact, and the old key opens nothing. And the
// key ring: records of the previous key verify and move to the current one,
// rekey moves the rest, key status says when the previous key can go.
#include <sys/stat.h>

#include <map>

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

enum class Under { kCurrent, kPrevious, kOther };

TEST_P(Rekey, KeyRingOpensRecordsOfTheCurrentAndThePreviousKeyOnly) {
  const std::string current = scratch_.file("current.key");
  const std::string other = scratch_.file("other.key");
  ASSERT_EQ(run({"keygen", "--out", current}).status, 0);
  ASSERT_EQ(run({"keygen", "--out", other}).status, 0);
  const std::map<Under, std::string> keyFiles{
      {Under::kCurrent, current}, {Under::kPrevious, keyFile_}, {Under::kOther, other}};
  const std::string right = passcodeOf(kSeedHex, kNowStep);
  const std::string wrong = right == "00000000" ? "11111111" : "00000000";
  const struct {
    const char* token;
    Under sealed;
    bool ring;  // the previous key loaded beside the current one
    bool rightPasscode;
    int status;
    Under after;
  } cases[] = {
      {"cur", Under::kCurrent, true, true, 0, Under::kCurrent},
      {"cur-alone", Under::kCurrent, false, true, 0, Under::kCurrent},
      // Verified under the previous key, written back under the current one,
      // a rejection as much as an acceptance.
      {"prev", Under::kPrevious, true, true, 0, Under::kCurrent},
      {"prev-wrong", Under::kPrevious, true, false, 1, Under::kCurrent},
      // Without the previous key, damaged and left as it was.
      {"prev-alone", Under::kPrevious, false, true, 2, Under::kPrevious},
      {"other", Under::kOther, true, true, 2, Under::kOther},
  };
  // The previous key is the fixture's: issued here. The others are issued
  // into stores of their own and their rows, bindings included, copied over.
  for (const auto& c : cases)
    if (c.sealed == Under::kPrevious) issue(c.token);
  const std::vector<std::string> ring{"QUORVIN_RECORD_KEY_FILE=" + current,
                                      "QUORVIN_PREVIOUS_RECORD_KEY_FILE=" + keyFile_};
  const std::vector<std::string> alone{"QUORVIN_RECORD_KEY_FILE=" + current};
  // While every record is still the previous key's, a new token is issued
  // under the current key; the current key alone reads as the wrong key.
  expectError(runWith(alone, {"issue", "new"}), "do not open under this record key");
  ASSERT_EQ(runWith(ring, {"issue", "new"}).status, 0);
  for (const auto& c : cases) {
    if (c.sealed == Under::kPrevious) continue;
    const std::string source = scratch_.file(std::string(c.token) + ".db");
    const ToolRun issued = runWith({"QUORVIN_STORE=" + source, "QUORVIN_RECORD_KEY_FILE=" +
                                    keyFiles.at(c.sealed)},
                                   {"issue", c.token, "--seed", "-"}, std::string(kSeedHex) + "\n");
    ASSERT_EQ(issued.status, 0) << issued.err;
    store::Connection connection{};
    std::string error;
    std::vector<store::SqlRow> rows;
    ASSERT_TRUE(store::openConnection(source, store::StoreAccess::kRead, connection, error)) << error;
    ASSERT_TRUE(connection.backend->exec(
        connection,
        "SELECT id, record_text, replay_floor, disabled, failures, last_failure, last_wrong,"
        " binding, generation FROM tokens",
        {}, &rows, error))
        << error;
    connection.backend->close(&connection);
    ASSERT_EQ(rows.size(), 1u);
    std::vector<store::SqlValue> values;
    for (std::size_t i = 0; i < rows[0].size(); ++i) {
      const bool number = (i >= 2 && i <= 5) || i == 8;
      values.push_back(!rows[0][i]   ? store::sqlNull()
                       : number     ? store::sqlInteger(std::stoll(*rows[0][i]))
                                    : sqlText(*rows[0][i]));
    }
    sql("INSERT INTO tokens (id, record_text, replay_floor, disabled, failures, last_failure,"
        " last_wrong, binding, generation) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)",
        values);
  }

  const ToolRun before = runWith(ring, {"key", "status"});
  EXPECT_EQ(before.status, 1) << before.err;
  EXPECT_EQ(before.out,
            "current key   3 records\n"
            "previous key  3 records\n"
            "neither       1 record\n"
            "opens under no key: other\n"
            "the previous key still opens records: quorvin rekey moves them\n");

  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    const ToolRun verified =
        runWith(c.ring ? ring : alone, {"verify", c.token, c.rightPasscode ? right : wrong});
    EXPECT_EQ(verified.status, c.status) << verified.out << verified.err;
    if (c.status == 2) {
      EXPECT_NE(verified.err.find("damaged"), std::string::npos) << verified.err;
    }
    const std::string record = storedRecord(c.token);
    for (const auto& [under, file] : keyFiles)
      EXPECT_EQ(opensUnder(keyIn(file), record), under == c.after);
  }
  // The record moved on acceptance keeps its replay floor: the passcode does
  // not pass again.
  EXPECT_EQ(runWith(ring, {"verify", "prev", right}).status, 1);

  // rekey moves what the previous key still opens; then it can go.
  const ToolRun moved = runWith(ring, {"rekey"});
  EXPECT_EQ(moved.status, 1) << moved.err;
  EXPECT_EQ(moved.out,
            "left as it was: other (opens under neither the current nor the previous key)\n"
            "resealed 1 record, left 1 as they were, 5 under the current key already; quorvin key "
            "status tells when the previous key can go\n");
  const ToolRun after =
      runWith(alone, {"--previous-key-file", keyFile_, "key", "status"});
  EXPECT_EQ(after.out,
            "current key   6 records\n"
            "previous key  0 records\n"
            "neither       1 record\n"
            "opens under no key: other\n"
            "the previous key opens no record: it can be removed\n");
  EXPECT_EQ(runWith(alone, {"verify", "prev-alone", right}).status, 0);
  // A previous key file that does not exist is no previous key.
  const ToolRun gone = runWith(
      {"QUORVIN_RECORD_KEY_FILE=" + current,
       "QUORVIN_PREVIOUS_RECORD_KEY_FILE=" + scratch_.file("none.key")},
      {"key", "status"});
  EXPECT_NE(gone.out.find("previous key  none loaded\n"), std::string::npos) << gone.out;
  // One that is not private fails, as the record key's would.
  chmod(keyFile_.c_str(), 0644);
  expectError(runWith(ring, {"verify", "cur", right}),
              "previous record key file " + keyFile_ + " is not private");
}

}  // namespace
}  // namespace quorvin::test
