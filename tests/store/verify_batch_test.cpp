// Batches through the store's own interface, as the verification service
// calls it: several tokens in one transaction, a report per attempt in the
// order given, nothing stored unless the whole batch commits, and rows locked
// in one order so that overlapping batches never deadlock.
#include <thread>

#include "src/api/record_key.h"
#include "store/key_ring.h"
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

// One row reached twice in one batch: a login naming the token and one
// naming the same name as a user (a token of no user is its own user), or a
// user's login beside one naming its token. The second attempt starts from
// the row as the first wrote it, bound as written: the passcode just
// accepted is refused as it would be in a batch of its own (a replay on a
// token's own route; on the user path, which tells no token's replay, a
// passcode that matched nothing), and a second wrong passcode is counted,
// never an answer of damage.
TEST_P(VerifyBatch, ASecondAttemptOnARowInOneBatchIsJudgedOnWhatTheFirstWrote) {
  issue("solo");
  const std::string umaSeed(64, '5');
  issue("uma-phone", umaSeed);
  ASSERT_EQ(run({"assign", "uma-phone", "uma"}).status, 0);
  const std::string right = passcodeOf(kSeedHex, kNowStep);
  const std::string umas = passcodeOf(umaSeed, kNowStep);
  const std::string wrong = right == "00000000" ? "11111111" : "00000000";
  const auto as = [](BatchAttempt attempt, bool forUser) {
    attempt.forUser = forUser;
    return attempt;
  };
  store::Store s;
  open(s);
  std::vector<AttemptReport> reports;
  std::string error;

  const struct {
    const char* name;
    std::vector<BatchAttempt> batch;
    AttemptResult second;
    AttemptReason secondReason;
  } cases[] = {
      {"token then its own user, right twice",
       {as(login("solo", right), false), as(login("solo", right), true)},
       AttemptResult::kRejected, AttemptReason::kReplay},
      {"user then its token, right twice",
       {as(login("uma", umas), true), as(login("uma-phone", umas), false)},
       AttemptResult::kRejected, AttemptReason::kNoMatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(verify(s, c.batch, reports, error), StoreStatus::kOk) << error;
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].result, AttemptResult::kAccepted);
    EXPECT_EQ(reports[1].result, c.second);
    EXPECT_EQ(reports[1].reason, c.secondReason);
  }
  EXPECT_EQ(sql("SELECT count(*) FROM events WHERE result = 'damaged'")[0][0].value_or(""), "0");

  // Two wrong passcodes in one batch count twice more, on the token's own
  // row and on the user's (each refused replay above counted once).
  const std::string wrong2 = wrong == "00000000" ? "22222222" : "33333333";
  ASSERT_EQ(verify(s, {as(login("solo", wrong), false), as(login("solo", wrong2), true)}, reports,
                   error),
            StoreStatus::kOk)
      << error;
  EXPECT_EQ(reports[0].reason, AttemptReason::kNoMatch);
  EXPECT_EQ(reports[1].reason, AttemptReason::kNoMatch);
  ASSERT_EQ(verify(s, {as(login("uma", wrong), true), as(login("uma-phone", wrong2), false)},
                   reports, error),
            StoreStatus::kOk)
      << error;
  EXPECT_EQ(reports[0].reason, AttemptReason::kNoMatch);
  EXPECT_EQ(reports[1].reason, AttemptReason::kNoMatch);
  store::closeStore(s);
  EXPECT_EQ(sql("SELECT failures FROM tokens WHERE id = 'solo'")[0][0].value_or(""), "3");
  EXPECT_EQ(sql("SELECT failures FROM users WHERE name = 'uma'")[0][0].value_or(""), "3");
  EXPECT_EQ(sql("SELECT count(*) FROM events WHERE result = 'damaged'")[0][0].value_or(""), "0");

  // What was written opens and is bound: the next step's passcode passes on
  // both routes.
  open(s);
  const std::string next = passcodeOf(kSeedHex, kNowStep + 1);
  const std::string umasNext = passcodeOf(umaSeed, kNowStep + 1);
  ASSERT_EQ(verify(s, {as(login("solo", next), false), as(login("uma", umasNext), true)}, reports,
                   error),
            StoreStatus::kOk)
      << error;
  EXPECT_EQ(reports[0].result, AttemptResult::kAccepted);
  EXPECT_EQ(reports[1].result, AttemptResult::kAccepted);
  store::closeStore(s);
}

// The same through a rotation: a user's login takes its token's row over
// from the previous key, and a login naming that token later in the batch
// finds it as held, bound, and judges it. So does the user's next login,
// its tokens' rows none the worse for the one before.
TEST_P(VerifyBatch, ARowTakenOverFromThePreviousKeyInABatchStaysBoundForTheNextAttempt) {
  issue("uma-phone");
  issue("uma-fob", std::string(64, '5'));
  ASSERT_EQ(run({"assign", "uma-phone", "uma"}).status, 0);
  ASSERT_EQ(run({"assign", "uma-fob", "uma"}).status, 0);
  ASSERT_EQ(run({"disable", "uma-fob"}).status, 0);
  const std::string newFile = scratch_.file("record.key.new");
  ASSERT_EQ(run({"keygen", "--out", newFile}).status, 0);
  RecordKey next{};
  ASSERT_EQ(readRecordKeyFile(newFile.c_str(), next), KeyStatus::kLoaded);
  const store::KeyRing ring{&next, &key_};
  const std::string right = passcodeOf(kSeedHex, kNowStep);
  const std::string fobs = passcodeOf(std::string(64, '5'), kNowStep);
  const std::string wrong = right == "00000000" ? "11111111" : "00000000";
  const auto batch = [&](const std::vector<BatchAttempt>& attempts) {
    store::Store s;
    open(s);
    std::vector<AttemptReport> reports;
    std::string error;
    EXPECT_EQ(store::verifyBatch(s, attempts, ring, fixedClock(&now_),
                                 store::kDefaultThrottlePolicy, reports, error),
              StoreStatus::kOk)
        << error;
    store::closeStore(s);
    return reports;
  };
  BatchAttempt forUma = login("uma", wrong);
  forUma.forUser = true;
  std::vector<AttemptReport> reports =
      batch({forUma, login("uma-phone", right), login("uma-fob", fobs)});
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0].reason, AttemptReason::kNoMatch);
  EXPECT_EQ(reports[1].result, AttemptResult::kAccepted);
  // Its disabled token is the user's still, and none it can log in with, as
  // in a batch of its own.
  EXPECT_EQ(reports[2].result, AttemptResult::kRejected);
  EXPECT_EQ(reports[2].reason, AttemptReason::kNoUsableToken);
  EXPECT_EQ(sql("SELECT count(*) FROM events WHERE result = 'damaged'")[0][0].value_or(""), "0");
  // Every row it reached is stored under the current key, and opens there.
  store::Store s;
  open(s);
  store::KeyRingCounts counts;
  std::string error;
  ASSERT_TRUE(store::countRowKeys(s, ring, counts, error)) << error;
  EXPECT_EQ(counts.current, 2);
  EXPECT_EQ(counts.previous, 0);
  store::closeStore(s);
  ++now_;
  reports = batch({forUma});
  EXPECT_EQ(reports[0].reason, AttemptReason::kNoMatch);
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
