// Batches through the store's own interface, as the verification service
// calls it: several tokens in one transaction, a report per attempt in the
// order given, nothing stored unless the whole batch commits, and rows locked
// in one order so that overlapping batches never deadlock.
#include <thread>

#include "src/api/record_key.h"
#include "store/verification.h"
#include "tool_fixture.h"

namespace quorvin::test {
namespace {

using store::AttemptReason;
using store::AttemptReport;
using store::AttemptResult;
using store::BatchAttempt;
using store::sqlText;
using store::StoreStatus;

class VerifyBatch : public ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_EQ(readRecordKeyFile(keyFile_.c_str(), key_), KeyStatus::kLoaded);
  }

  // open opens the store as the service does, for changes.
  void open(store::Store& s) {
    std::string error;
    ASSERT_TRUE(store::openStore(store_, store::StoreAccess::kChange, &key_, s, error)) << error;
  }

  StoreStatus verify(store::Store& s, const std::vector<BatchAttempt>& attempts,
                     std::vector<AttemptReport>& reports, std::string& error) {
    return store::verifyBatch(s, attempts, key_, fixedClock(&now_), store::kDefaultThrottlePolicy,
                              reports, error);
  }

  static BatchAttempt login(const std::string& token, const std::string& passcode) {
    return BatchAttempt{token, store::Attempt{ExportKind::kLogin, passcode.c_str(), false, 0}};
  }

  RecordKey key_{};
  int64_t now_ = kNow;
};
INSTANTIATE_TEST_SUITE_P(Stores, VerifyBatch, storeBackends(), backendName);

TEST_P(VerifyBatch, ReportsEachAttemptInTheOrderGiven) {
  const std::string otherSeed(64, '5');
  issue("alice");
  issue("carol");
  issue("bob", otherSeed);
  issue("dave", std::string(64, '6'));
  issue("erin", std::string(64, '7'));
  // dave's row holds erin's record text: bound to another token.
  sql("UPDATE tokens SET record_text = $1 WHERE id = 'dave'", {sqlText(storedRecord("erin"))});
  const std::string right = passcodeOf(kSeedHex, kNowStep);
  const std::string bobs = passcodeOf(otherSeed, kNowStep);
  // The passcodes live as long as the batch: Attempt points into them.
  const std::string wrong = right == "00000000" ? "11111111" : "00000000";
  const std::string malformed = "12ab";

  const struct {
    BatchAttempt attempt;
    AttemptResult result;
    AttemptReason reason;
  } rows[] = {
      {login("dave", right), AttemptResult::kDamaged, AttemptReason::kOtherToken},
      {login("carol", wrong), AttemptResult::kRejected, AttemptReason::kNoMatch},
      {login("nobody", right), AttemptResult::kUnknownToken, AttemptReason::kUnknownToken},
      {login("alice", right), AttemptResult::kAccepted, AttemptReason::kNone},
      {login("bob", malformed), AttemptResult::kRejected, AttemptReason::kMalformed},
  };
  std::vector<BatchAttempt> attempts;
  for (const auto& row : rows) attempts.push_back(row.attempt);
  store::Store s;
  open(s);
  std::vector<AttemptReport> reports;
  std::string error;
  ASSERT_EQ(verify(s, attempts, reports, error), StoreStatus::kOk) << error;
  ASSERT_EQ(reports.size(), std::size(rows));
  for (std::size_t i = 0; i < reports.size(); ++i) {
    SCOPED_TRACE(rows[i].attempt.token);
    EXPECT_EQ(reports[i].result, rows[i].result);
    EXPECT_EQ(reports[i].reason, rows[i].reason);
  }
  // The same passcode of alice's once more, beside bob's right one.
  ASSERT_EQ(verify(s, {login("bob", bobs), login("alice", right)}, reports, error),
            StoreStatus::kOk)
      << error;
  EXPECT_EQ(reports[0].result, AttemptResult::kAccepted);
  EXPECT_EQ(reports[1].reason, AttemptReason::kReplay);
  store::closeStore(s);

  // One event per attempt, each with its reason; the failures were counted.
  const auto events = sql("SELECT token, result, reason FROM events ORDER BY id");
  ASSERT_EQ(events.size(), 7u);
  EXPECT_EQ(sql("SELECT failures FROM tokens WHERE id = 'carol'")[0][0].value_or(""), "1");
  EXPECT_EQ(sql("SELECT failures FROM tokens WHERE id = 'bob'")[0][0].value_or(""), "0");
  EXPECT_EQ(sql("SELECT count(*) FROM events WHERE reason = 'malformed'")[0][0].value_or(""), "1");
}

TEST_P(VerifyBatch, NothingIsStoredUnlessTheWholeBatchCommits) {
  issue("alice");
  issue("bob");
  const std::string alice = storedRecord("alice");
  const std::string right = passcodeOf(kSeedHex, kNowStep);
  store::Store s;
  open(s);
  std::vector<AttemptReport> reports;
  std::string error;

  // A token twice is the caller's mistake: nothing happens.
  EXPECT_EQ(verify(s, {login("alice", right), login("alice", right)}, reports, error),
            StoreStatus::kError);
  EXPECT_NE(error.find("twice"), std::string::npos) << error;
  EXPECT_TRUE(reports.empty());

  // A write that fails late in the batch (no events table to append to)
  // takes the acceptance before it back with it.
  sql("ALTER TABLE events RENAME TO events_away");
  EXPECT_EQ(verify(s, {login("bob", right), login("alice", right)}, reports, error),
            StoreStatus::kError);
  EXPECT_TRUE(reports.empty());
  sql("ALTER TABLE events_away RENAME TO events");
  EXPECT_EQ(storedRecord("alice"), alice);
  EXPECT_EQ(sql("SELECT count(*) FROM events")[0][0].value_or(""), "0");

  // The passcode was not spent: it passes now.
  ASSERT_EQ(verify(s, {login("alice", right)}, reports, error), StoreStatus::kOk) << error;
  EXPECT_EQ(reports[0].result, AttemptResult::kAccepted);
  store::closeStore(s);
}

// Two servers whose batches name the same tokens in opposite orders. Were the
// rows locked in the order given, each would hold one row and wait for the
// other's; PostgreSQL would break the deadlock by failing one of them.
TEST_P(VerifyBatch, OverlappingBatchesInOppositeOrdersNeverDeadlock) {
  const std::vector<std::string> tokens{"t1", "t2", "t3", "t4", "t5", "t6"};
  for (const std::string& token : tokens) issue(token);
  const std::string wrong = "00000000";
  constexpr int kRounds = 25;
  // Throttling off: every attempt is verified and writes its row.
  const store::ThrottlePolicy never{0, 1, 1, 1};
  const auto server = [&](bool reversed, int& failures, std::string& lastError) {
    store::Store s;
    std::string error;
    if (!store::openStore(store_, store::StoreAccess::kChange, &key_, s, error)) {
      ++failures;
      lastError = error;
      return;
    }
    std::vector<BatchAttempt> attempts;
    for (const std::string& token : tokens) attempts.push_back(login(token, wrong));
    if (reversed) std::reverse(attempts.begin(), attempts.end());
    for (int round = 0; round < kRounds; ++round) {
      std::vector<AttemptReport> reports;
      if (store::verifyBatch(s, attempts, key_, fixedClock(&now_), never, reports, error) !=
          StoreStatus::kOk) {
        ++failures;
        lastError = error;
      }
    }
    store::closeStore(s);
  };
  int failures[2] = {0, 0};
  std::string errors[2];
  std::thread first(server, false, std::ref(failures[0]), std::ref(errors[0]));
  std::thread second(server, true, std::ref(failures[1]), std::ref(errors[1]));
  first.join();
  second.join();
  EXPECT_EQ(failures[0], 0) << errors[0];
  EXPECT_EQ(failures[1], 0) << errors[1];
  EXPECT_EQ(sql("SELECT count(*) FROM events")[0][0].value_or(""),
            std::to_string(2 * kRounds * tokens.size()));
}

}  // namespace
}  // namespace quorvin::test
