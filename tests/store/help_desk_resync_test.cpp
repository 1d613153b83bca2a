// The help desk's resynchronisation through the store's own interface: two
// consecutive passcodes of a token whose clock runs hours ahead move its
// drift and floor past them; a wrong pair moves nothing and is counted; a
// pending, disabled, throttled or unknown token is refused unverified.
#include "src/api/record_key.h"
#include "store/day_confirmation.h"
#include "store/verification.h"
#include "tool_fixture.h"

namespace quorvin::test {
namespace {

using store::AttemptReason;
using store::AttemptReport;
using store::AttemptResult;
using store::StoreStatus;

constexpr int32_t kAhead = 300;  // five hours
constexpr int32_t kTokenStep = kNowStep + kAhead;

class HelpDeskResync : public ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_EQ(readRecordKeyFile(keyFile_.c_str(), key_), KeyStatus::kLoaded);
  }
  void TearDown() override {
    store::closeStore(handle_);
    ToolTest::TearDown();
  }

  void open() {
    if (handle_.connection.handle != nullptr) return;
    std::string error;
    ASSERT_TRUE(store::openStore(store_, store::StoreAccess::kChange, &key_, handle_, error))
        << error;
  }

  StoreStatus resync(const std::string& token, int32_t first, int32_t next,
                     AttemptReport& report) {
    open();
    const std::string one = passcodeOf(kSeedHex, first);
    const std::string two = passcodeOf(kSeedHex, next);
    const store::Origin origin{"console", "127.0.0.1:4000", "", "", "", "", ""};
    std::string error;
    return store::resyncAcrossTheDay(handle_, token, one.c_str(), two.c_str(),
                                     store::KeyRing{&key_, nullptr}, fixedClock(&now_),
                                     store::kDefaultThrottlePolicy, &origin, report, error);
  }

  AttemptResult login(const std::string& token, int32_t step) {
    open();
    const std::string passcode = passcodeOf(kSeedHex, step);
    store::Attempt attempt{ExportKind::kLogin, passcode.c_str(), false, 0};
    AttemptReport report{};
    std::string error;
    EXPECT_EQ(store::verifyAttempt(handle_, token, attempt, store::KeyRing{&key_, nullptr},
                                   fixedClock(&now_), store::kDefaultThrottlePolicy, report,
                                   error),
              StoreStatus::kOk)
        << error;
    return report.result;
  }

  std::string column(const std::string& name, const std::string& token) {
    return sql("SELECT " + name + " FROM tokens WHERE id = $1", {store::sqlText(token)})[0][0]
        .value_or("");
  }

  RecordKey key_{};
  int64_t now_ = kNow;
  store::Store handle_;
};
INSTANTIATE_TEST_SUITE_P(Stores, HelpDeskResync, storeBackends(), backendName);

TEST_P(HelpDeskResync, TwoConsecutivePasscodesMoveTheDriftAndFloorPastThem) {
  issue("alice");
  // Out of the login window: a login alone cannot follow the phone.
  EXPECT_EQ(login("alice", kTokenStep), AttemptResult::kRejected);
  AttemptReport report{};
  ASSERT_EQ(resync("alice", kTokenStep + 1, kTokenStep + 2, report), StoreStatus::kOk);
  EXPECT_EQ(report.result, AttemptResult::kAccepted);
  EXPECT_EQ(report.reason, AttemptReason::kNone);
  EXPECT_EQ(report.driftAfter, kAhead + 2);
  EXPECT_EQ(column("replay_floor", "alice"), std::to_string(kTokenStep + 2));
  EXPECT_EQ(column("failures", "alice"), "0") << "the failed login is cleared";
  // Neither passcode read out logs in again; the phone's next one does.
  EXPECT_EQ(login("alice", kTokenStep + 2), AttemptResult::kRejected);
  EXPECT_EQ(login("alice", kTokenStep + 3), AttemptResult::kAccepted);
  const auto events =
      sql("SELECT export, result, front_end, peer FROM events WHERE export = 'sync'");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0][1].value_or(""), "accepted");
  EXPECT_EQ(events[0][2].value_or(""), "console");
  EXPECT_EQ(events[0][3].value_or(""), "127.0.0.1:4000");
}

// A token a user owns: its resynchronisation is in the user's log too.
TEST_P(HelpDeskResync, AnOwnedTokensEventNamesItsUser) {
  issue("phone");
  ASSERT_EQ(run({"assign", "phone", "alice"}).status, 0);
  AttemptReport report{};
  ASSERT_EQ(resync("phone", kTokenStep, kTokenStep + 1, report), StoreStatus::kOk);
  EXPECT_EQ(report.result, AttemptResult::kAccepted);
  const auto events = sql("SELECT user_name FROM events WHERE export = 'sync'");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0][0].value_or(""), "alice");
  EXPECT_NE(run({"log", "alice"}).out.find("phone(alice)  sync  accepted"), std::string::npos)
      << run({"log", "alice"}).out;
}

TEST_P(HelpDeskResync, AWrongPairMovesNothingAndIsCounted) {
  issue("alice");
  const std::string record = column("record_text", "alice");
  const struct {
    int32_t first, next;
    AttemptReason reason;
  } pairs[] = {
      {kTokenStep, kTokenStep + 2, AttemptReason::kNotNextPasscode},  // skips a step
      {kTokenStep + 1, kTokenStep, AttemptReason::kNotNextPasscode},  // the wrong way round
      {kNowStep + 2000, kNowStep + 2001, AttemptReason::kNoMatch},    // beyond the day
  };
  int failures = 0;
  for (const auto& pair : pairs) {
    AttemptReport report{};
    ASSERT_EQ(resync("alice", pair.first, pair.next, report), StoreStatus::kOk);
    EXPECT_EQ(report.result, AttemptResult::kRejected) << pair.first;
    EXPECT_EQ(report.reason, pair.reason) << pair.first;
    EXPECT_EQ(column("failures", "alice"), std::to_string(++failures));
    EXPECT_EQ(column("record_text", "alice"), record) << "the drift has not moved";
    EXPECT_EQ(column("replay_floor", "alice"), "0");
  }
}

TEST_P(HelpDeskResync, PendingDisabledThrottledAndUnknownTokensAreRefused) {
  issue("dis");
  ASSERT_EQ(run({"disable", "dis"}).status, 0);
  issue("locked");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(login("locked", kNowStep + 500 + 2 * i), AttemptResult::kRejected);
  ASSERT_EQ(run({"enrol", "new", "--app-url", "https://tokens.example.org/app/"}).status, 0);
  const struct {
    const char* token;
    AttemptResult result;
    AttemptReason reason;
  } cases[] = {
      {"dis", AttemptResult::kRefused, AttemptReason::kDisabled},
      {"locked", AttemptResult::kRefused, AttemptReason::kThrottled},
      {"new", AttemptResult::kRefused, AttemptReason::kPending},
      {"ghost", AttemptResult::kUnknownToken, AttemptReason::kUnknownToken},
  };
  for (const auto& each : cases) {
    AttemptReport report{};
    const StoreStatus status = resync(each.token, kTokenStep, kTokenStep + 1, report);
    EXPECT_EQ(status, std::string(each.token) == "ghost" ? StoreStatus::kNotFound : StoreStatus::kOk)
        << each.token;
    EXPECT_EQ(report.result, each.result) << each.token;
    EXPECT_EQ(report.reason, each.reason) << each.token;
  }
  EXPECT_EQ(column("failures", "locked"), "5") << "a refusal is not counted";
  EXPECT_EQ(column("replay_floor", "dis"), "0");
}

}  // namespace
}  // namespace quorvin::test
