// The table of result kinds against the parts that use it: the store's
// event words, the batcher's outcome of each store result, and the RADIUS
// status each result is answered with.
#include <gtest/gtest.h>

#include <set>
#include <string>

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

}  // namespace
}  // namespace quorvin::service
