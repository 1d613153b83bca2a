// The table of result kinds against the parts that use it: the store's
// event words, the batcher's outcome of each store result, and the RADIUS
// status each result is answered with.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <set>
#include <string>

#include "service/api_contract.h"
#include "service/result_kinds.h"

namespace quorvin::service {
namespace {

TEST(ResultKinds, EveryStoreResultHasOneRowNamedAsItsEvents) {
  using store::AttemptResult;
  std::set<std::string> names;
  for (const ResultKind& kind : kResultKinds) {
    EXPECT_TRUE(names.insert(kind.name).second) << kind.name;
    EXPECT_STREQ(outcomeName(kind.outcome), kind.name);
    if (!kind.fromStore) continue;
    // The events table and the API speak of a result with one word.
    EXPECT_STREQ(store::resultName(kind.stored), kind.name);
    EXPECT_EQ(outcomeOfStored(kind.stored), kind.outcome) << kind.name;
  }
  for (const AttemptResult result :
       {AttemptResult::kAccepted, AttemptResult::kRejected, AttemptResult::kDamaged,
        AttemptResult::kRefused, AttemptResult::kUnknownToken, AttemptResult::kConfirmed,
        AttemptResult::kExpired, AttemptResult::kNextPasscode})
    EXPECT_NE(outcomeOfStored(result), Outcome::kUnavailable) << store::resultName(result);
  // Only the store not answering is unavailable: nothing it reports fails
  // open or reads as a service fault.
  for (const ResultKind& kind : kResultKinds) {
    EXPECT_EQ(kind.httpStatus == 503, kind.outcome == Outcome::kUnavailable) << kind.name;
    EXPECT_EQ(kind.radiusStatus == 204, kind.outcome == Outcome::kAccepted) << kind.name;
    EXPECT_EQ(kind.pam == PamAnswer::kSuccess, kind.outcome == Outcome::kAccepted) << kind.name;
  }
}

// Every answer's body, the short form for a word alone included, is the
// text the JSON writer gives for the same object.
TEST(ResultKinds, EachResultsBodyIsTheJsonWritersText) {
  for (const ResultKind& kind : kResultKinds) {
    for (const int64_t retryAfter : {int64_t{0}, int64_t{42}}) {
      for (const char* token : {"", "alice-2"}) {
        VerifyOutcome outcome;
        outcome.outcome = kind.outcome;
        outcome.retryAfter = retryAfter;
        outcome.token = token;
        if (kind.outcome == Outcome::kNextPasscode) outcome.state = "c3RhdGU";
        nlohmann::json expected{{"result", kind.name}};
        if (kind.outcome == Outcome::kRefused && retryAfter > 0) expected["retry_after"] = retryAfter;
        if (kind.outcome == Outcome::kNextPasscode) expected["state"] = outcome.state;
        if (*token != '\0') expected["token"] = token;
        EXPECT_EQ(resultBody(outcome), expected.dump()) << kind.name << " " << token;
      }
    }
  }
}

}  // namespace
}  // namespace quorvin::service
