// Throttling switched off is said when the service starts, the one time its
// policy is read, as the tool says it at every verification.
#include "service_fixture.h"

namespace quorvin::test {
namespace {

TEST_F(SqliteServiceTest, ThrottlingSwitchedOffIsSaidAtStart) {
  issue("alice");
  for (const bool off : {true, false}) {
    ServiceProcess service =
        startService({}, off ? std::vector<std::string>{"QUORVIN_THROTTLE_FAILURES=0"}
                             : std::vector<std::string>{});
    EXPECT_EQ(stopService(service, SIGTERM), 0);
    const bool said = readFile(service.logPath)
                          .find("quorvin serve: warning: QUORVIN_THROTTLE_FAILURES=0 switches "
                                "throttling off") != std::string::npos;
    EXPECT_EQ(said, off) << readFile(service.logPath);
  }
}

}  // namespace
}  // namespace quorvin::test
