// A token's lifecycle while services run on its store: a replacement
// (enrol --replace, confirmed through POST /v1/enrol/confirm), a delete and a
// new issue of the same id, and an import each give a new token that every
// running service verifies at once, while a row written back from an older
// copy, of the same token's life or of an earlier one, stays refused as
// damaged by each service that has seen a later one.
#include <nlohmann/json.hpp>

#include <tuple>

#include "enrolment_link.h"
#include "service_fixture.h"

namespace quorvin::test {
namespace {

using Param = std::tuple<std::string, int>;  // backend, number of services

class LifecycleThroughService : public ServiceTestBase,
                                public ::testing::WithParamInterface<Param> {
 protected:
  LifecycleThroughService() : ServiceTestBase(std::get<0>(GetParam())) {}

  void startServices() {
    for (int i = 0; i < std::get<1>(GetParam()); ++i) services_.push_back(startService());
  }

  // Every service answers |passcode| for alice: the first with |first|, the
  // others with |others| (the passcode spent by then).
  void everyService(const std::string& passcode, const std::string& first,
                    const std::string& others) {
    for (std::size_t i = 0; i < services_.size(); ++i) {
      SCOPED_TRACE("service " + std::to_string(i));
      EXPECT_EQ(resultOf(send(unixTarget(services_[i]), verifyCall("alice", passcode))),
                i == 0 ? first : others);
    }
  }

  // writeBack puts the copy saved as |table| over alice's row, as a store
  // writer without the key can.
  void writeBack(const std::string& table) {
    sql("DELETE FROM tokens WHERE id = 'alice'");
    sql("INSERT INTO tokens SELECT * FROM " + table);
  }

  std::string enrolSeed(const std::vector<std::string>& extra) {
    std::vector<std::string> args{"enrol", "alice", "--app-url", "http://127.0.0.1:1/"};
    args.insert(args.end(), extra.begin(), extra.end());
    const ToolRun r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    const PrintedEnrolment printed = readPrintedEnrolment(r.out);
    return openLinkSeed(printed.link, printed.activationCode).value_or(std::string(64, '0'));
  }

  std::vector<ServiceProcess> services_;
};

std::string paramName(const ::testing::TestParamInfo<Param>& info) {
  return std::get<0>(info.param) + (std::get<1>(info.param) == 1 ? "OneService" : "TwoServices");
}

INSTANTIATE_TEST_SUITE_P(Stores, LifecycleThroughService,
                         ::testing::Combine(::testing::Values(std::string("sqlite"),
                                                              std::string("postgresql")),
                                            ::testing::Values(1, 2)),
                         paramName);

TEST_P(LifecycleThroughService, NewTokensVerifyAtOnceAndOlderCopiesStayRefused) {
  const std::string lost(64, 'A');
  issue("alice", lost);
  // A copy of the first token's row with a floor above any the later tokens
  // reach here: only its generation tells it from them.
  ASSERT_EQ(runAt(kNow + 600, {"verify", "alice", passcodeOf(lost, kNowStep + 10)}).status, 0);
  sql("CREATE TABLE first_life AS SELECT * FROM tokens WHERE id = 'alice'");
  ASSERT_EQ(run({"issue", "alice", "--replace", "--seed", "-"}, lost + "\n").status, 0);

  startServices();
  everyService(passcodeOf(lost, kNowStep), "accepted", "rejected");

  // A lost phone: the new one is enrolled in its place, confirmed through
  // the service, and logs in on every service.
  const std::string phone = enrolSeed({"--replace"});
  const HttpAnswer confirmed = send(unixTarget(services_.back()),
                                    verifyCall("alice", passcodeOf(phone, kNowStep),
                                               "/v1/enrol/confirm"));
  EXPECT_EQ(confirmed.body, R"({"result":"confirmed"})");
  everyService(passcodeOf(phone, kNowStep + 1), "accepted", "rejected");
  sql("CREATE TABLE phone_life AS SELECT * FROM tokens WHERE id = 'alice'");
  everyService(passcodeOf(phone, kNowStep + 2), "accepted", "rejected");

  // The same life written back from before its last login: refused.
  writeBack("phone_life");
  everyService(passcodeOf(phone, kNowStep + 2), "damaged", "damaged");
  ASSERT_EQ(run({"delete", "alice"}).status, 0);

  // Deleted, then issued again under the same id.
  const std::string spare(64, 'C');
  issue("alice", spare);
  everyService(passcodeOf(spare, kNowStep), "accepted", "rejected");

  // Exported, deleted and imported again.
  const std::string exported = run({"export", "alice"}).out;
  ASSERT_EQ(run({"delete", "alice"}).status, 0);
  ASSERT_EQ(run({"import"}, exported).status, 0);
  everyService(passcodeOf(spare, kNowStep + 1), "accepted", "rejected");

  // Rows of the earlier lives written back: refused whatever their floor,
  // by every service that has seen a later life.
  writeBack("first_life");
  everyService(passcodeOf(lost, kNowStep + 11), "damaged", "damaged");
  writeBack("phone_life");
  everyService(passcodeOf(phone, kNowStep + 2), "damaged", "damaged");
  const ToolRun log = run({"log", "alice"});
  EXPECT_NE(log.out.find("rolled back"), std::string::npos) << log.out;

  for (ServiceProcess& service : services_) {
    EXPECT_EQ(stopService(service, SIGTERM), 0);
    EXPECT_NE(readFile(service.logPath).find("an older copy written back"), std::string::npos)
        << readFile(service.logPath);
  }
}

}  // namespace
}  // namespace quorvin::test
