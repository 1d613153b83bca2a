// Throttling: the policy as a table of (failures, elapsed) with a fixed clock,
// the keyed fingerprint of a wrong passcode, and the whole behaviour through
// the binary on each store backend.
#include "store/throttle.h"

#include <cstdint>
#include <set>

#include "src/api/record_key.h"
#include "src/passcode/passcode_generator.h"
#include "tool_fixture.h"

namespace quorvin::test {
namespace {

using store::backOffDelay;
using store::kDefaultThrottlePolicy;
using store::secondsRefused;
using store::stateAfterRejection;
using store::ThrottleState;

constexpr int64_t kLastFailure = 1700000000;

// Default policy: refused from 5 failures on, for 1 s after the last failure,
// doubling with each further one up to 900 s. Release exactly at the delay.
TEST(ThrottlePolicy, FailuresAndElapsedTimeDecide) {
  const struct {
    int64_t failures;
    int64_t elapsed;
    int64_t refusedFor;  // 0: allowed
  } rows[] = {
      {0, 0, 0},           {4, 0, 0},    {5, 0, 1},     {5, 1, 0},     {6, 0, 2},
      {6, 1, 1},           {6, 2, 0},    {7, 3, 1},     {7, 4, 0},     {8, 7, 1},
      {8, 8, 0},           {14, 511, 1}, {14, 512, 0},  {15, 899, 1},  {15, 900, 0},
      {16, 899, 1},        {16, 900, 0}, {100, 0, 900}, {100, 900, 0}, {INT64_MAX, 899, 1},
      {INT64_MAX, 900, 0}, {5, -10, 11},  // a clock that went back stays refused
  };
  for (const auto& row : rows) {
    const ThrottleState state{row.failures, kLastFailure, "f"};
    EXPECT_EQ(secondsRefused(kDefaultThrottlePolicy, state, kLastFailure + row.elapsed),
              row.refusedFor)
        << row.failures << " failures, " << row.elapsed << " s later";
  }
}

TEST(ThrottlePolicy, DelayDoublesFromTheThresholdToTheCap) {
  const int64_t expected[] = {0, 0, 0, 0, 0, 1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 900, 900};
  for (int64_t failures = 0; failures < 17; ++failures)
    EXPECT_EQ(backOffDelay(kDefaultThrottlePolicy, failures), expected[failures]) << failures;

  const store::ThrottlePolicy custom{2, 10, 35, 60};
  EXPECT_EQ(backOffDelay(custom, 1), 0);
  EXPECT_EQ(backOffDelay(custom, 2), 10);
  EXPECT_EQ(backOffDelay(custom, 3), 20);
  EXPECT_EQ(backOffDelay(custom, 4), 35);
  const store::ThrottlePolicy off{0, 1, 900, 60};
  EXPECT_EQ(secondsRefused(off, ThrottleState{1000, kLastFailure, "f"}, kLastFailure), 0);
}

TEST(ThrottlePolicy, RepeatOfTheLastWrongPasscodeWithinTheWindowIsNotCounted) {
  const ThrottleState state{3, kLastFailure, "same"};
  const struct {
    std::string fingerprint;
    int64_t elapsed;
    int64_t failures;
  } rows[] = {
      {"same", 0, 3}, {"same", 59, 3}, {"same", 60, 4}, {"other", 0, 4}, {"other", 59, 4},
  };
  for (const auto& row : rows) {
    const ThrottleState after = stateAfterRejection(kDefaultThrottlePolicy, state, row.fingerprint,
                                                    kLastFailure + row.elapsed);
    EXPECT_EQ(after.failures, row.failures) << row.fingerprint << " " << row.elapsed;
    EXPECT_EQ(after.lastFailure, row.failures == 3 ? kLastFailure : kLastFailure + row.elapsed);
    EXPECT_EQ(after.lastWrong, row.fingerprint);
  }
  EXPECT_EQ(
      stateAfterRejection(kDefaultThrottlePolicy, ThrottleState{0, 0, ""}, "first", 5).failures, 1);
}

TEST(ThrottlePolicy, FingerprintIsKeyedAndNeverThePasscode) {
  RecordKey key{}, other{};
  ASSERT_EQ(parseRecordKey("000102030405060708090A0B0C0D0E0F", 32, key), KeyStatus::kLoaded);
  ASSERT_EQ(parseRecordKey("000102030405060708090A0B0C0D0E0E", 32, other), KeyStatus::kLoaded);
  const std::string plain = store::wrongPasscodeFingerprint(key, "alice", "12345678", false);
  EXPECT_EQ(plain.size(), 64u);
  EXPECT_EQ(plain.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(plain.find("12345678"), std::string::npos);
  // Plain and hashed forms of one guess are one guess.
  EXPECT_EQ(
      store::wrongPasscodeFingerprint(key, "alice", hashedPasscodeOf("12345678").c_str(), true),
      plain);
  const std::set<std::string> all{
      plain,
      store::wrongPasscodeFingerprint(key, "alice", "12345679", false),
      store::wrongPasscodeFingerprint(key, "bob", "12345678", false),
      store::wrongPasscodeFingerprint(other, "alice", "12345678", false),
      hashedPasscodeOf("12345678"),
      // The PIN is part of the attempt: one passcode with two PINs is two.
      store::wrongPasscodeFingerprint(key, "alice", "12345678", false, "1357"),
      store::wrongPasscodeFingerprint(key, "alice", "12345678", false, "2468"),
  };
  EXPECT_EQ(all.size(), 7u);
  EXPECT_EQ(store::wrongPasscodeFingerprint(key, "alice", "12345678", false, "1357"),
            store::wrongPasscodeFingerprint(key, "alice", hashedPasscodeOf("12345678").c_str(),
                                            true, "1357"));
  // A fingerprint that is empty is no one's repeat.
  EXPECT_EQ(stateAfterRejection(kDefaultThrottlePolicy, ThrottleState{1, 5, ""}, "", 6).failures,
            2);
}

class Throttling : public ToolTest {
 protected:
  // A passcode that no offset near the fixed clock has, distinct per |i|.
  std::string wrongCode(int i) {
    std::set<std::string> nearby;
    for (int32_t k = -200; k <= 200; ++k) nearby.insert(passcodeOf(kSeedHex, kNowStep + k));
    for (int candidate = i * 1000;; ++candidate) {
      char text[16];
      std::snprintf(text, sizeof text, "%08d", candidate);
      if (nearby.count(text) == 0) return text;
    }
  }

  std::string inspectLine(const std::string& label) {
    const std::string out = run({"inspect", "alice"}).out;
    const auto at = out.find(label + " ");
    return at == std::string::npos ? "" : out.substr(at, out.find('\n', at) - at);
  }
};
INSTANTIATE_TEST_SUITE_P(Stores, Throttling, storeBackends(), backendName);

TEST_P(Throttling, RefusesAfterFiveFailuresUntilTheDoublingDelayHasPassed) {
  issue("alice");
  const std::string good = passcodeOf(kSeedHex, kNowStep);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(run({"verify", "alice", wrongCode(i)}).status, 1) << i;
  EXPECT_EQ(inspectLine("failures"), "failures           5");

  // Refused unverified: nothing but an event is written.
  const std::string record = storedRecord("alice");
  const ToolRun refused = run({"verify", "alice", good});
  EXPECT_EQ(refused.status, 3) << refused.err;
  EXPECT_EQ(refused.out, "refused: too many failures, retry in 1 s\n");
  EXPECT_EQ(runAt(kNow, {"sync", "alice", good}).status, 3);
  EXPECT_EQ(storedRecord("alice"), record);
  EXPECT_EQ(inspectLine("failures"), "failures           5");
  EXPECT_EQ(inspectLine("refused until"),
            "refused until      2023-11-14T22:13:21Z (unlock clears it)");
  const std::string log = run({"log", "alice", "--limit", "2"}).out;
  EXPECT_EQ(log,
            "2023-11-14T22:13:20Z  alice  athn  refused   drift - -> -  throttled  via tool\n"
            "2023-11-14T22:13:20Z  alice  sync  refused   drift - -> -  throttled  via tool\n");

  // The release comes exactly one second after the fifth failure; a sixth
  // failure doubles the delay.
  EXPECT_EQ(runAt(kNow + 1, {"verify", "alice", wrongCode(5)}).status, 1);
  const ToolRun again = runAt(kNow + 2, {"verify", "alice", good});
  EXPECT_EQ(again.status, 3);
  EXPECT_EQ(again.out, "refused: too many failures, retry in 1 s\n");
  EXPECT_EQ(runAt(kNow + 3, {"verify", "alice", good}).status, 0);
  EXPECT_EQ(inspectLine("failures"), "failures           0");
  EXPECT_EQ(inspectLine("rejected"), "rejected           6");
}

TEST_P(Throttling, SameWrongPasscodeWithinAMinuteCountsOnce) {
  issue("alice");
  const std::string wrong = wrongCode(1);
  EXPECT_EQ(run({"verify", "alice", wrong}).status, 1);
  EXPECT_EQ(runAt(kNow + 59, {"verify", "alice", wrong}).status, 1);
  EXPECT_EQ(runAt(kNow + 59, {"sync", "alice", hashedPasscodeOf(wrong), "--hashed"}).status, 1);
  EXPECT_EQ(inspectLine("failures"), "failures           1");
  EXPECT_EQ(runAt(kNow + 60, {"verify", "alice", wrong}).status, 1);
  EXPECT_EQ(runAt(kNow + 61, {"verify", "alice", wrongCode(2)}).status, 1);
  EXPECT_EQ(inspectLine("failures"), "failures           3");
  // The library counted every rejection all the same.
  EXPECT_EQ(inspectLine("rejected"), "rejected           5");
  // Nothing in the store is the wrong passcode itself.
  for (const auto& row : sql("SELECT last_wrong FROM tokens"))
    EXPECT_EQ(row[0].value_or("").find(wrong), std::string::npos);
}

TEST_P(Throttling, UnlockAndSettings) {
  issue("alice");
  const std::vector<std::string> two{"QUORVIN_THROTTLE_FAILURES=2",
                                     "QUORVIN_THROTTLE_FIRST_DELAY=600"};
  EXPECT_EQ(runWith(two, {"verify", "alice", wrongCode(1)}).status, 1);
  EXPECT_EQ(runWith(two, {"verify", "alice", wrongCode(2)}).status, 1);
  const ToolRun refused = runWith(two, {"verify", "alice", passcodeOf(kSeedHex, kNowStep)});
  EXPECT_EQ(refused.out, "refused: too many failures, retry in 600 s\n");
  // Under the default policy two failures refuse nothing.
  EXPECT_EQ(inspectLine("refused until"), "refused until      not refused");

  const ToolRun unlock = run({"unlock", "alice"});
  EXPECT_EQ(unlock.status, 0) << unlock.err;
  EXPECT_EQ(unlock.out, "unlocked alice: 2 failures cleared\n");
  EXPECT_EQ(runWith(two, {"verify", "alice", passcodeOf(kSeedHex, kNowStep)}).status, 0);
  expectError(run({"unlock", "nobody"}), "unknown token nobody");

  // With throttling off nothing is ever refused.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(runWith({"QUORVIN_THROTTLE_FAILURES=0"}, {"verify", "alice", wrongCode(i)}).status,
              1);
  for (const std::string bad :
       {"QUORVIN_THROTTLE_FAILURES=many", "QUORVIN_THROTTLE_FIRST_DELAY=0",
        "QUORVIN_THROTTLE_LONGEST_DELAY=-1", "QUORVIN_THROTTLE_REPEAT_WINDOW=1e3"})
    expectError(runWith({bad}, {"verify", "alice", wrongCode(9)}), bad.substr(0, bad.find('=')));
}

}  // namespace
}  // namespace quorvin::test
