// Many authentication servers, one token: processes that submit the same
// passcode at the same moment, each with its own connection to the store.
// The replay rule holds only if each verification reads, verifies and stores
// the record in one transaction; exactly one of them may pass.
#include "tool_fixture.h"

namespace quorvin::test {
namespace {

constexpr int kProcesses = 12;
constexpr int kRounds = 3;

class ConcurrentReplay : public ToolTest {};
INSTANTIATE_TEST_SUITE_P(Stores, ConcurrentReplay, storeBackends(), backendName);

TEST_P(ConcurrentReplay, SamePasscodeFromManyProcessesPassesOnce) {
  issue("shared");
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const int64_t time = kNow + 60 * round;
    const std::vector<std::string> args{"verify", "shared", passcodeOf(kSeedHex, kNowStep + round)};
    std::vector<std::string> env = env_;
    std::erase(env, "QUORVIN_TESTING_CLOCK=" + std::to_string(kNow));
    env.push_back("QUORVIN_TESTING_CLOCK=" + std::to_string(time));
    const auto runs =
        runToolsTogether(scratch_, std::vector<std::vector<std::string>>(kProcesses, args), env);
    int accepted = 0, rejected = 0;
    for (const ToolRun& r : runs) {
      EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status << " " << r.err;
      accepted += r.status == 0;
      rejected += r.status == 1;
    }
    EXPECT_EQ(accepted, 1);
    EXPECT_EQ(rejected, kProcesses - 1);
  }
  // The stored record counted every one of them.
  const ToolRun inspect = run({"inspect", "shared"});
  EXPECT_NE(inspect.out.find("accepted           " + std::to_string(kRounds) + "\n"),
            std::string::npos)
      << inspect.out;
  EXPECT_NE(
      inspect.out.find("rejected           " + std::to_string(kRounds * (kProcesses - 1)) + "\n"),
      std::string::npos)
      << inspect.out;
  EXPECT_EQ(countLines(run({"log", "shared"}).out), kRounds * kProcesses);
}

}  // namespace
}  // namespace quorvin::test
