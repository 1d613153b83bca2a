// Typed codes against OATH records: acceptance once, the TOTP step floor,
// window and drift, the HOTP look-ahead and counter floor, and the shapes
// and settings that are refused before any search.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "oath/hotp.h"
#include "oath/oath_verify.h"
#include "oath/totp.h"

namespace quorvin::oath {
namespace {

constexpr int64_t kNow = 1800000000;  // a step boundary for 30 and 60 s

OathRecord token(OathKind kind, OathParameters parameters = {}) {
  OathRecord r;
  r.kind = kind;
  r.parameters = parameters;
  r.secretSize = 20;
  std::memcpy(r.secret, "12345678901234567890", 20);
  return r;
}

std::string codeAt(const OathRecord& r, uint64_t counter) {
  char out[kCodeBufferSize];
  EXPECT_TRUE(hotpCode(r.parameters.algorithm, r.parameters.digits, r.secret, r.secretSize, counter, out));
  return out;
}

uint64_t stepOf(const OathRecord& r, int64_t clock) { return *totpStep(clock, r.parameters.period); }

TEST(TotpVerify, AcceptsOnceThenReplay) {
  for (const int32_t period : {30, 60}) {
    const OathRecord r = token(OathKind::kTotp, {OathAlgorithm::kSha512, 8, period});
    const std::string code = codeAt(r, stepOf(r, kNow));
    const OathOutcome first = verifyOathCode(r, code, kNow + 5, {});
    ASSERT_EQ(first.verdict, OathVerdict::kAccepted);
    EXPECT_EQ(first.record.lastStep, static_cast<int64_t>(stepOf(r, kNow)));
    EXPECT_EQ(first.record.drift, 0);
    EXPECT_EQ(verifyOathCode(first.record, code, kNow + 6, {}).verdict, OathVerdict::kReplay);
    // An earlier step of the window is below the floor: a replay too.
    const std::string earlier = codeAt(r, stepOf(r, kNow) - 1);
    EXPECT_EQ(verifyOathCode(first.record, earlier, kNow + 6, {}).verdict, OathVerdict::kReplay);
    // The next step's code is fresh.
    const std::string next = codeAt(r, stepOf(r, kNow) + 1);
    const OathOutcome second = verifyOathCode(first.record, next, kNow + period, {});
    EXPECT_EQ(second.verdict, OathVerdict::kAccepted);
    EXPECT_EQ(second.record.lastStep, first.record.lastStep + 1);
  }
}

TEST(TotpVerify, WindowAndDrift) {
  const OathRecord r = token(OathKind::kTotp);
  const uint64_t now = stepOf(r, kNow);
  // Two steps ahead: outside a window of one, inside a window of two.
  const std::string ahead = codeAt(r, now + 2);
  EXPECT_EQ(verifyOathCode(r, ahead, kNow, {1, 10}).verdict, OathVerdict::kRejected);
  const OathOutcome accepted = verifyOathCode(r, ahead, kNow, {2, 10});
  ASSERT_EQ(accepted.verdict, OathVerdict::kAccepted);
  EXPECT_EQ(accepted.record.drift, 2);
  // The drift moves the window: three steps ahead of the clock is now one
  // ahead of the drifted step, inside a window of one.
  const OathOutcome followed = verifyOathCode(accepted.record, codeAt(r, now + 3), kNow, {1, 10});
  ASSERT_EQ(followed.verdict, OathVerdict::kAccepted);
  EXPECT_EQ(followed.record.drift, 3);
  // A token behind the clock: drift goes negative.
  const OathOutcome behind = verifyOathCode(r, codeAt(r, now - 1), kNow, {});
  ASSERT_EQ(behind.verdict, OathVerdict::kAccepted);
  EXPECT_EQ(behind.record.drift, -1);
  // A window of zero takes the current step only.
  EXPECT_EQ(verifyOathCode(r, codeAt(r, now - 1), kNow, {0, 10}).verdict, OathVerdict::kRejected);
  EXPECT_EQ(verifyOathCode(r, codeAt(r, now), kNow, {0, 10}).verdict, OathVerdict::kAccepted);
}

TEST(TotpVerify, TheFirstStepsOfTheClock) {
  const OathRecord r = token(OathKind::kTotp);
  // Steps before zero are never tried; step 0 is a real step.
  const OathOutcome at0 = verifyOathCode(r, codeAt(r, 0), 10, {});
  EXPECT_EQ(at0.verdict, OathVerdict::kAccepted);
  EXPECT_EQ(at0.record.lastStep, 0);
  EXPECT_EQ(verifyOathCode(at0.record, codeAt(r, 0), 11, {}).verdict, OathVerdict::kReplay);
  EXPECT_EQ(verifyOathCode(r, codeAt(r, 0), -1, {}).verdict, OathVerdict::kRejected);
}

TEST(TotpVerify, TheDriftNeverOverflows) {
  // A drift at the top of its range: a code one step further would need a
  // drift past it, and is refused rather than wrapped.
  OathRecord r = token(OathKind::kTotp);
  r.drift = INT32_MAX;
  const uint64_t now = stepOf(r, kNow);
  EXPECT_EQ(verifyOathCode(r, codeAt(r, now + INT32_MAX + 1ull), kNow, {}).verdict, OathVerdict::kRejected);
  const OathOutcome at = verifyOathCode(r, codeAt(r, now + INT32_MAX), kNow, {});
  EXPECT_EQ(at.verdict, OathVerdict::kAccepted);
  EXPECT_EQ(at.record.drift, INT32_MAX);
  // A clock whose step is past 2^62 is refused before any search.
  const OathRecord second = token(OathKind::kTotp, {OathAlgorithm::kSha1, 6, 1});
  const int64_t far = static_cast<int64_t>((uint64_t{1} << 62) + 1);
  EXPECT_EQ(verifyOathCode(second, codeAt(second, static_cast<uint64_t>(far)), far, {}).verdict,
            OathVerdict::kRejected);
  EXPECT_EQ(verifyOathCode(second, codeAt(second, uint64_t{1} << 62), far - 1, {}).verdict, OathVerdict::kAccepted);
}

TEST(HotpVerify, LookAheadAndCounterFloor) {
  OathRecord r = token(OathKind::kHotp);
  r.counter = 100;
  // The tenth code ahead is inside the default look-ahead; the eleventh not.
  EXPECT_EQ(verifyOathCode(r, codeAt(r, 111), kNow, {}).verdict, OathVerdict::kRejected);
  const OathOutcome accepted = verifyOathCode(r, codeAt(r, 110), kNow, {});
  ASSERT_EQ(accepted.verdict, OathVerdict::kAccepted);
  EXPECT_EQ(accepted.record.counter, 111u);
  // Behind the counter now: the skipped codes and the accepted one.
  EXPECT_EQ(verifyOathCode(accepted.record, codeAt(r, 110), kNow, {}).verdict, OathVerdict::kReplay);
  EXPECT_EQ(verifyOathCode(accepted.record, codeAt(r, 105), kNow, {}).verdict, OathVerdict::kReplay);
  // The exact counter, then the next.
  const OathOutcome next = verifyOathCode(accepted.record, codeAt(r, 111), kNow, {});
  ASSERT_EQ(next.verdict, OathVerdict::kAccepted);
  EXPECT_EQ(next.record.counter, 112u);
  // A look-ahead of zero takes the counter alone.
  EXPECT_EQ(verifyOathCode(r, codeAt(r, 101), kNow, {1, 0}).verdict, OathVerdict::kRejected);
  EXPECT_EQ(verifyOathCode(r, codeAt(r, 100), kNow, {1, 0}).verdict, OathVerdict::kAccepted);
  // A code far behind is simply wrong.
  EXPECT_EQ(verifyOathCode(accepted.record, codeAt(r, 50), kNow, {}).verdict, OathVerdict::kRejected);
}

TEST(HotpVerify, TheCounterNeverWraps) {
  OathRecord r = token(OathKind::kHotp);
  r.counter = UINT64_MAX - 2;
  const OathOutcome accepted = verifyOathCode(r, codeAt(r, UINT64_MAX - 2), kNow, {});
  ASSERT_EQ(accepted.verdict, OathVerdict::kAccepted);
  EXPECT_EQ(accepted.record.counter, UINT64_MAX - 1);
  // The last counter value would leave no next counter.
  r.counter = UINT64_MAX - 1;
  EXPECT_EQ(verifyOathCode(r, codeAt(r, UINT64_MAX), kNow, {}).verdict, OathVerdict::kRejected);
}

TEST(TotpResync, TwoConsecutiveCodesFarAhead) {
  OathRecord r = token(OathKind::kTotp);
  r.lastStep = static_cast<int64_t>(stepOf(r, kNow)) - 5;
  const uint64_t now = stepOf(r, kNow);
  // A token 100 steps ahead: beyond the login window.
  EXPECT_EQ(verifyOathCode(r, codeAt(r, now + 100), kNow, {}).verdict, OathVerdict::kRejected);
  const OathOutcome healed = resynchronizeOath(r, codeAt(r, now + 100), codeAt(r, now + 101), kNow, 120);
  ASSERT_EQ(healed.verdict, OathVerdict::kAccepted);
  EXPECT_EQ(healed.record.lastStep, static_cast<int64_t>(now + 101));
  EXPECT_EQ(healed.record.drift, 101);
  // The login window follows the drift now; the pair is spent.
  EXPECT_EQ(verifyOathCode(healed.record, codeAt(r, now + 102), kNow, {}).verdict, OathVerdict::kAccepted);
  EXPECT_EQ(resynchronizeOath(healed.record, codeAt(r, now + 100), codeAt(r, now + 101), kNow, 120).verdict,
            OathVerdict::kReplay);
  // Behind the clock too.
  const OathOutcome behind = resynchronizeOath(r, codeAt(r, now - 3), codeAt(r, now - 2), kNow, 120);
  ASSERT_EQ(behind.verdict, OathVerdict::kAccepted);
  EXPECT_EQ(behind.record.drift, -2);
  // Not consecutive, reversed, beyond the search, or the second beyond it.
  EXPECT_EQ(resynchronizeOath(r, codeAt(r, now + 100), codeAt(r, now + 102), kNow, 120).verdict, OathVerdict::kRejected);
  EXPECT_EQ(resynchronizeOath(r, codeAt(r, now + 101), codeAt(r, now + 100), kNow, 120).verdict, OathVerdict::kRejected);
  EXPECT_EQ(resynchronizeOath(r, codeAt(r, now + 100), codeAt(r, now + 101), kNow, 99).verdict, OathVerdict::kRejected);
  EXPECT_EQ(resynchronizeOath(r, codeAt(r, now + 100), codeAt(r, now + 101), kNow, 100).verdict, OathVerdict::kRejected);
  EXPECT_EQ(resynchronizeOath(r, codeAt(r, now + 100), codeAt(r, now + 101), kNow, 101).verdict, OathVerdict::kAccepted);
  // A pair whose first code is at the floor is a replay.
  EXPECT_EQ(resynchronizeOath(r, codeAt(r, now - 5), codeAt(r, now - 4), kNow, 120).verdict, OathVerdict::kReplay);
  EXPECT_EQ(resynchronizeOath(r, codeAt(r, now), codeAt(r, now + 1), kNow, kMaxResyncWindow + 1).verdict,
            OathVerdict::kRejected);
}

TEST(HotpResync, TwoConsecutiveCodesBeyondTheLookAhead) {
  OathRecord r = token(OathKind::kHotp);
  r.counter = 10;
  EXPECT_EQ(verifyOathCode(r, codeAt(r, 60), kNow, {}).verdict, OathVerdict::kRejected);
  const OathOutcome healed = resynchronizeOath(r, codeAt(r, 60), codeAt(r, 61), kNow, 100);
  ASSERT_EQ(healed.verdict, OathVerdict::kAccepted);
  EXPECT_EQ(healed.record.counter, 62u);
  EXPECT_EQ(verifyOathCode(healed.record, codeAt(r, 61), kNow, {}).verdict, OathVerdict::kReplay);
  EXPECT_EQ(resynchronizeOath(r, codeAt(r, 61), codeAt(r, 60), kNow, 100).verdict, OathVerdict::kRejected);
  EXPECT_EQ(resynchronizeOath(r, codeAt(r, 8), codeAt(r, 9), kNow, 100).verdict, OathVerdict::kRejected)
      << "behind the counter";
  // Both codes within the search: the second is 51 past the counter.
  EXPECT_EQ(resynchronizeOath(r, codeAt(r, 60), codeAt(r, 61), kNow, 50).verdict, OathVerdict::kRejected);
  EXPECT_EQ(resynchronizeOath(r, codeAt(r, 60), codeAt(r, 61), kNow, 51).verdict, OathVerdict::kAccepted);
  EXPECT_EQ(resynchronizeOath(r, codeAt(r, 60), "12345", kNow, 100).verdict, OathVerdict::kRejected);
}

TEST(OathVerify, RefusedBeforeAnySearch) {
  const OathRecord totp = token(OathKind::kTotp);
  const std::string good = codeAt(totp, stepOf(totp, kNow));
  const OathRecord eight = token(OathKind::kTotp, {OathAlgorithm::kSha1, 8, 30});
  const std::string good8 = codeAt(eight, stepOf(eight, kNow));
  OathRecord broken = totp;
  broken.secretSize = 0;
  struct Case {
    const char* what;
    const OathRecord* record;
    std::string typed;
    OathWindow window;
  };
  const Case cases[] = {
      {"empty", &totp, "", {}},
      {"five digits", &totp, good.substr(1), {}},
      {"seven digits", &totp, good + "0", {}},
      {"6 digits for an 8-digit token", &eight, good8.substr(2), {}},
      {"8 digits for a 6-digit token", &totp, good8, {}},
      {"a space", &totp, good.substr(0, 5) + " ", {}},
      {"a sign", &totp, "+" + good.substr(1), {}},
      {"a NUL", &totp, good.substr(0, 5) + std::string(1, '\0'), {}},
      {"a negative window", &totp, good, {-1, 10}},
      {"a window past its bound", &totp, good, {kMaxTotpWindow + 1, 10}},
      {"a record that is not well formed", &broken, good, {}},
  };
  for (const Case& c : cases) {
    const OathOutcome outcome = verifyOathCode(*c.record, c.typed, kNow, c.window);
    EXPECT_EQ(outcome.verdict, OathVerdict::kRejected) << c.what;
    EXPECT_EQ(outcome.record.lastStep, c.record->lastStep) << c.what;
  }
  OathRecord hotp = token(OathKind::kHotp);
  EXPECT_EQ(verifyOathCode(hotp, codeAt(hotp, 0), kNow, {1, -1}).verdict, OathVerdict::kRejected);
  EXPECT_EQ(verifyOathCode(hotp, codeAt(hotp, 0), kNow, {1, kMaxHotpLookAhead + 1}).verdict,
            OathVerdict::kRejected);
  EXPECT_EQ(verifyOathCode(hotp, codeAt(hotp, 0), kNow, {1, kMaxHotpLookAhead}).verdict, OathVerdict::kAccepted);
}

TEST(OathVerify, AWrongCodeChangesNothing) {
  OathRecord r = token(OathKind::kTotp);
  r.lastStep = 5;
  r.drift = 1;
  std::string wrong = codeAt(r, stepOf(r, kNow) + 1);
  wrong[0] = wrong[0] == '9' ? '0' : static_cast<char>(wrong[0] + 1);
  const OathOutcome outcome = verifyOathCode(r, wrong, kNow, {});
  EXPECT_EQ(outcome.verdict, OathVerdict::kRejected);
  EXPECT_EQ(outcome.record.lastStep, 5);
  EXPECT_EQ(outcome.record.drift, 1);
}

}  // namespace
}  // namespace quorvin::oath
