// The way back after a forward resynchronisation whose clock is then put
// right: a phone two hours ahead is resynchronised, logs in ahead, then has
// its clock corrected and shows passcodes below the floor. step-back takes two
// consecutive fresh passcodes of the skipped steps; every step already spent
// (before the resynchronisation, while ahead, and the pair itself) stays
// refused, and the spent band goes with the token through export and import.
#include <nlohmann/json.hpp>

#include "tool_fixture.h"

namespace quorvin::test {
namespace {

class ClockFix : public ToolTest {
 protected:
  // The phone's passcode of |step| minutes from kNowStep, tried at |minute|
  // minutes after kNow of the service's clock.
  int verifyAt(int minute, int step, const char* command = "verify") {
    return runAt(kNow + 60 * minute, {command, "alice", passcodeOf(kSeedHex, kNowStep + step)})
        .status;
  }
  ToolRun stepBack(int minute, int first, int next) {
    return runAt(kNow + 60 * minute, {"step-back", "alice", passcodeOf(kSeedHex, kNowStep + first),
                                      passcodeOf(kSeedHex, kNowStep + next)});
  }
  std::string lastEvent() {
    const auto rows = sql("SELECT export, result, reason FROM events ORDER BY id DESC LIMIT 1");
    return rows[0][0].value_or("") + " " + rows[0][1].value_or("") + " " +
           rows[0][2].value_or("-");
  }

  // alice, accepted at kNowStep, then two hours ahead: resynchronised at
  // minute 1 (the phone shows step 121) and logged in at minute 2 (122).
  void aheadAndBack() {
    issue("alice");
    ASSERT_EQ(verifyAt(0, 0), 0);
    ASSERT_EQ(verifyAt(1, 121, "sync"), 0);
    ASSERT_EQ(verifyAt(2, 122), 0);
  }
};
INSTANTIATE_TEST_SUITE_P(Stores, ClockFix, storeBackends(), backendName);

TEST_P(ClockFix, TwoFreshPasscodesBringTheTokenBackAndSpentStepsStayRefused) {
  aheadAndBack();
  // The clock put right at minute 3: its passcodes are below the floor.
  EXPECT_EQ(verifyAt(3, 3), 1);
  EXPECT_EQ(verifyAt(3, 3, "sync"), 1);
  EXPECT_EQ(lastEvent(), "sync rejected replay");

  const ToolRun back = stepBack(4, 4, 5);
  ASSERT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(back.out, "moved back: drift 1, replay floor " + std::to_string(kNowStep + 5) +
                          " (was " + std::to_string(kNowStep + 122) + "); steps " +
                          std::to_string(kNowStep + 121) + " to " +
                          std::to_string(kNowStep + 122) + " stay spent\n");
  EXPECT_EQ(lastEvent(), "sync accepted -");
  const auto state = nlohmann::json::parse(run({"inspect", "alice", "--json"}).out);
  EXPECT_EQ(state["replay_floor"], kNowStep + 5);
  EXPECT_EQ(state["drift"], 1);

  // Every step already spent stays refused: the pair, the one before the
  // resynchronisation, and those spent while the clock was ahead, even
  // through the day-wide sync. A match in the band does not move the record
  // into it: the next fresh passcode still logs in.
  const struct {
    const char* what;
    int step;
    const char* command;
    const char* event;
  } spent[] = {
      {"the pair's second", 5, "verify", "athn rejected replay"},
      {"the pair's first", 4, "verify", "athn rejected replay"},
      {"accepted before the resynchronisation", 0, "sync", "sync rejected replay"},
      // The record would take these; the band does not.
      {"the resynchronisation's", 121, "sync", "sync rejected replay below the store's floor"},
      {"accepted while ahead", 122, "sync", "sync rejected replay below the store's floor"},
  };
  for (const auto& c : spent) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(verifyAt(5, c.step, c.command), 1);
    EXPECT_EQ(lastEvent(), c.event);
  }
  ASSERT_EQ(run({"unlock", "alice"}).status, 0);
  EXPECT_EQ(verifyAt(6, 6), 0);
  // The band goes on being refused above the new floor, until the floor
  // passes it.
  EXPECT_EQ(verifyAt(7, 121, "sync"), 1);
  EXPECT_EQ(verifyAt(7, 7), 0);
  // Nothing to step back from any more.
  EXPECT_EQ(stepBack(8, 8, 9).status, 3);
}

TEST_P(ClockFix, OnlyTwoConsecutiveFreshPasscodesMoveTheToken) {
  issue("alice");
  EXPECT_EQ(stepBack(0, 0, 1).status, 3) << "no resynchronisation to step back from";
  ASSERT_EQ(verifyAt(0, 0), 0);
  ASSERT_EQ(verifyAt(1, 121, "sync"), 0);
  const struct {
    const char* what;
    int first;
    int next;
  } wrong[] = {
      {"not consecutive", 4, 6},
      {"the wrong order", 5, 4},
      {"a spent step first", 0, 1},
      {"reaching the resynchronisation's step", 120, 121},
      {"the steps after it", 121, 122},
  };
  for (const auto& c : wrong) {
    SCOPED_TRACE(c.what);
    const ToolRun refused = stepBack(4, c.first, c.next);
    EXPECT_EQ(refused.status, 1) << refused.err;
    EXPECT_EQ(lastEvent(), "sync rejected no match");
  }
  // Counted as wrong passcodes: the token is throttled now.
  EXPECT_EQ(nlohmann::json::parse(run({"inspect", "alice", "--json"}).out)["failures"], 5);
  EXPECT_EQ(stepBack(4, 4, 5).status, 3);
  ASSERT_EQ(run({"unlock", "alice"}).status, 0);
  // From standard input: one line, both passcodes.
  const ToolRun piped = runAt(kNow + 240, {"step-back", "alice", "-"},
                              passcodeOf(kSeedHex, kNowStep + 119) + " " +
                                  passcodeOf(kSeedHex, kNowStep + 120) + "\n");
  EXPECT_EQ(piped.status, 0) << piped.err;
  expectError(run({"step-back", "alice", "-"}, "12345678\n"), "two passcodes");
  expectError(run({"step-back", "nobody", "12345678", "23456789"}), "unknown token nobody");
}

TEST_P(ClockFix, TheSpentBandGoesThroughExportAndImport) {
  aheadAndBack();
  ASSERT_EQ(stepBack(4, 4, 5).status, 0);
  const std::string exported = run({"export"}).out;
  EXPECT_NE(exported.find(" spent-from=" + std::to_string(kNowStep + 121) +
                          " spent-to=" + std::to_string(kNowStep + 122) + "\n"),
            std::string::npos)
      << exported;
  const std::string fresh = scratch_.file("fresh.db");
  ASSERT_EQ(run({"--store", fresh, "import"}, exported).status, 0);
  EXPECT_EQ(run({"--store", fresh, "export"}).out, exported);
  EXPECT_EQ(runAt(kNow + 360, {"--store", fresh, "sync", "alice",
                               passcodeOf(kSeedHex, kNowStep + 122)})
                .status,
            1);
  EXPECT_EQ(runAt(kNow + 360, {"--store", fresh, "verify", "alice",
                               passcodeOf(kSeedHex, kNowStep + 6)})
                .status,
            0);
  // The resynchronisation's record before the way back goes along too.
  issue("bob");
  ASSERT_EQ(runAt(kNow + 60, {"sync", "bob", passcodeOf(kSeedHex, kNowStep + 121)}).status, 0);
  EXPECT_NE(run({"export", "bob"}).out.find(" jump-floor=0 jump-step=" +
                                            std::to_string(kNowStep + 121)),
            std::string::npos);
}

}  // namespace
}  // namespace quorvin::test
