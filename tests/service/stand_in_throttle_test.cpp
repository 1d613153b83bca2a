// The stand-in throttle of ids that keep no throttle state: it refuses as the
// store refuses a token, and no number of other ids makes it forget one.
#include "service/stand_in_throttle.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace quorvin::service {
namespace {

constexpr store::ThrottlePolicy kPolicy = store::kDefaultThrottlePolicy;
constexpr int64_t kNow = 1'800'000'000;

std::string fingerprintOf(int guess) { return "guess-" + std::to_string(guess); }

// sprayOnce fails each of |count| ids named |prefix|N once; a passcode's
// fingerprint is keyed by its token, so each id's differs.
void sprayOnce(StandInThrottle& standIn, const std::string& prefix, int count) {
  for (int sprayed = 0; sprayed < count; ++sprayed) {
    const std::string id = prefix + std::to_string(sprayed);
    ASSERT_EQ(standIn.attempt(kPolicy, id, "wrong for " + id, kNow), 0) << id;
  }
}

// throttle fails |id| with distinct passcodes until it is refused; returns how
// many failures that took.
int throttle(StandInThrottle& standIn, const std::string& id, int64_t now) {
  int failures = 0;
  while (standIn.attempt(kPolicy, id, fingerprintOf(failures), now) == 0) ++failures;
  return failures;
}

// A token's row, step by step, as the store keeps it: the stand-in must give
// each attempt the same answer.
TEST(StandInThrottle, RefusesAsTheStoreRefusesAToken) {
  struct Step {
    int64_t at;
    int guess;
  };
  const Step steps[] = {{0, 1}, {0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {4, 6},
                        {5, 6}, {6, 7}, {7, 8}, {8, 8}, {12, 9}, {100, 9}, {100, 10}};
  auto standIn = std::make_unique<StandInThrottle>();
  store::ThrottleState row{0, 0, {}};
  for (const Step& step : steps) {
    const int64_t now = kNow + step.at;
    const std::string fingerprint = fingerprintOf(step.guess);
    int64_t expected = store::secondsRefused(kPolicy, row, now);
    if (expected == 0) row = store::stateAfterRejection(kPolicy, row, fingerprint, now);
    EXPECT_EQ(standIn->attempt(kPolicy, "ghost", fingerprint, now), expected)
        << "at +" << step.at << " with guess " << step.guess;
  }
  EXPECT_GE(row.failures, kPolicy.threshold) << "the steps reach the refusals";
}

// Attempts at 138,000 other ids, each failing once, leave a throttled id
// throttled (it would answer 401 again, where a real token stays 403), and
// leave ids never tried unrefused.
TEST(StandInThrottle, ASprayOfOtherIdsNeitherFreesAThrottledIdNorRefusesAFreshOne) {
  auto standIn = std::make_unique<StandInThrottle>();
  EXPECT_EQ(throttle(*standIn, "ghost", kNow), kPolicy.threshold);
  sprayOnce(*standIn, "spray-", 138'000);
  EXPECT_GT(standIn->attempt(kPolicy, "ghost", fingerprintOf(99), kNow), 0)
      << "the spray emptied the throttle";
  for (int fresh = 0; fresh < 1'000; ++fresh)
    EXPECT_EQ(standIn->attempt(kPolicy, "fresh-" + std::to_string(fresh), "wrong", kNow), 0)
        << "fresh id " << fresh;
}

// A spray of a million ids, each failing once (two for every cell of a row),
// still leaves ids never tried unrefused: each count rises only as far as the
// id it is for needs, so the sprayed ids do not pile up in every cell.
TEST(StandInThrottle, AMillionSprayedIdsDoNotReadAsThrottledOnes) {
  auto standIn = std::make_unique<StandInThrottle>();
  sprayOnce(*standIn, "spray-", 1'000'000);
  int refused = 0;
  for (int fresh = 0; fresh < 1'000; ++fresh)
    if (standIn->attempt(kPolicy, "fresh-" + std::to_string(fresh), "wrong", kNow) > 0)
      ++refused;
  EXPECT_EQ(refused, 0) << "of 1000";
}

}  // namespace
}  // namespace quorvin::service
