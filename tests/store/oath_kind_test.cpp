// Standard OATH tokens (TOTP, HOTP) verified by the store as a second token
// kind, on SQLite and PostgreSQL: each code accepted once, replays and codes
// behind the counter refused, the HOTP look-ahead, a drifted TOTP token
// healed by the next-passcode dialogue, a PIN in front of a TOTP code, and
// one code sent by 16 connections at once accepted once. The codes come
// from Debian's oathtool, an implementation of its own.
#include <array>
#include <cstdio>
#include <thread>

#include "oath/oath_token_kind.h"
#include "src/api/record_key.h"
#include "store/clock_fix.h"
#include "store/day_confirmation.h"
#include "store/pin.h"
#include "store/verification.h"
#include "tool_fixture.h"

namespace quorvin::test {
namespace {

using store::AttemptReason;
using store::AttemptReport;
using store::AttemptResult;
using store::BatchAttempt;
using store::StoreStatus;

constexpr char kSecretHex[] = "3132333435363738393031323334353637383930";

// oathtool's code for the secret at |at| (TOTP) or at counter |at| (HOTP).
std::string oathtool(const std::string& mode, int64_t at, const std::string& extra = "") {
  const std::string command =
      "oathtool " + mode + " " + extra +
      (mode == "--hotp" ? " --counter=" + std::to_string(at)
                        : " --now=@" + std::to_string(at)) +
      " " + kSecretHex + " 2>/dev/null";
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    std::array<char, 64> buffer{};
    while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) out += buffer.data();
    pclose(pipe);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

class OathKind : public ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    if (IsSkipped()) return;
    if (system("oathtool --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "oathtool not installed";
    ASSERT_EQ(readRecordKeyFile(keyFile_.c_str(), key_), KeyStatus::kLoaded);
    oath::useOathTokenKind();
  }

  void open(store::Store& s) {
    std::string error;
    ASSERT_TRUE(store::openStore(store_, store::StoreAccess::kCreate, &key_, s, error)) << error;
  }

  void add(const std::string& token, oath::OathKind kind, oath::OathParameters parameters = {},
           uint64_t counter = 0, const std::string& pinHash = "", int64_t pendingUntil = 0) {
    oath::OathRecord record;
    record.kind = kind;
    record.parameters = parameters;
    const std::string secret = "12345678901234567890";
    std::copy(secret.begin(), secret.end(), record.secret);
    record.secretSize = static_cast<uint8_t>(secret.size());
    record.counter = counter;
    const std::string text = oath::sealForRow(key_, record);
    ASSERT_FALSE(text.empty());
    store::TokenState state = oath::initialOathState(record);
    state.pin.hash = pinHash;
    state.enrolment.expires = pendingUntil;
    store::Store s;
    open(s);
    std::size_t existing = 0;
    std::string error;
    ASSERT_EQ(store::insertTokens(s, key_, {store::TokenEntry{token, text, state}}, existing, error),
              StoreStatus::kOk)
        << error;
  }

  AttemptReport login(const std::string& token, const std::string& code, bool offer = false,
                      const char* state = nullptr, const char* pin = nullptr) {
    store::Store s;
    open(s);
    store::Attempt attempt{ExportKind::kLogin, code.c_str(), false, 0};
    attempt.offerNextPasscode = offer;
    attempt.state = state;
    attempt.pin = pin;
    std::vector<AttemptReport> reports;
    std::string error;
    EXPECT_EQ(store::verifyBatch(s, {BatchAttempt{token, attempt}}, key_, fixedClock(&now_),
                                 store::kDefaultThrottlePolicy, reports, error),
              StoreStatus::kOk)
        << error;
    return reports.empty() ? AttemptReport{} : reports[0];
  }

  RecordKey key_{};
  int64_t now_ = kNow;
};
INSTANTIATE_TEST_SUITE_P(Stores, OathKind, storeBackends(), backendName);

// Every hash, both lengths and two periods: oathtool's code is accepted once
// and the same code again is a replay.
TEST_P(OathKind, TotpCodesOfOathtoolAreAcceptedOnce) {
  struct Case {
    oath::OathAlgorithm algorithm;
    const char* name;
    int32_t digits;
    int32_t period;
  };
  const Case cases[] = {{oath::OathAlgorithm::kSha1, "sha1", 6, 30},
                        {oath::OathAlgorithm::kSha256, "sha256", 6, 30},
                        {oath::OathAlgorithm::kSha512, "sha512", 8, 30},
                        {oath::OathAlgorithm::kSha1, "sha1", 8, 60},
                        {oath::OathAlgorithm::kSha256, "sha256", 8, 60}};
  int n = 0;
  for (const Case& c : cases) {
    const std::string token = "totp" + std::to_string(n++);
    SCOPED_TRACE(token);
    add(token, oath::OathKind::kTotp, {c.algorithm, c.digits, c.period});
    const std::string code =
        oathtool("--totp=" + std::string(c.name), now_,
                 "--digits=" + std::to_string(c.digits) + " --time-step-size=" +
                     std::to_string(c.period) + "s");
    ASSERT_EQ(code.size(), static_cast<std::size_t>(c.digits));
    EXPECT_EQ(login(token, code).result, AttemptResult::kAccepted);
    const AttemptReport again = login(token, code);
    EXPECT_EQ(again.result, AttemptResult::kRejected);
    EXPECT_EQ(again.reason, AttemptReason::kReplay);
  }
}

// A TOTP code of the step before the last accepted one is a replay; one of
// the next step is accepted; a 6-digit code is no shape for an 8-digit token.
TEST_P(OathKind, TotpStepFloorAndShape) {
  add("t", oath::OathKind::kTotp);
  ASSERT_EQ(login("t", oathtool("--totp", now_)).result, AttemptResult::kAccepted);
  EXPECT_EQ(login("t", oathtool("--totp", now_ - 30)).result, AttemptResult::kRejected);
  now_ += 30;
  EXPECT_EQ(login("t", oathtool("--totp", now_)).result, AttemptResult::kAccepted);

  add("t8", oath::OathKind::kTotp, {oath::OathAlgorithm::kSha1, 8, 30});
  const AttemptReport six = login("t8", oathtool("--totp", now_));
  EXPECT_EQ(six.result, AttemptResult::kRejected);
  EXPECT_EQ(six.reason, AttemptReason::kMalformed);
  EXPECT_EQ(login("t8", oathtool("--totp", now_, "--digits=8")).result, AttemptResult::kAccepted);
}

// HOTP: a code within the look-ahead moves the counter past it; a code
// behind it, or the same again, is refused; one beyond the look-ahead is a
// plain rejection, or the dialogue's first half where it is offered, and
// its next code then moves the counter.
TEST_P(OathKind, HotpLookAheadCounterFloorAndDialogue) {
  add("h", oath::OathKind::kHotp, {}, 5);
  EXPECT_EQ(login("h", oathtool("--hotp", 4)).result, AttemptResult::kRejected);
  ASSERT_EQ(login("h", oathtool("--hotp", 9)).result, AttemptResult::kAccepted);
  EXPECT_EQ(login("h", oathtool("--hotp", 9)).result, AttemptResult::kRejected);
  EXPECT_EQ(login("h", oathtool("--hotp", 7)).result, AttemptResult::kRejected);
  EXPECT_EQ(login("h", oathtool("--hotp", 10)).result, AttemptResult::kAccepted);
  // The counter is now 11: a code of counter 40 is beyond the look-ahead,
  // and the first failure since an acceptance is searched for in the day.
  const AttemptReport first = login("h", oathtool("--hotp", 40), true);
  ASSERT_EQ(first.result, AttemptResult::kNextPasscode);
  ASSERT_FALSE(first.nextState.empty());
  // A code other than the next one does not stand.
  EXPECT_EQ(login("h", oathtool("--hotp", 42), false, first.nextState.c_str()).reason,
            AttemptReason::kNotNextPasscode);
  EXPECT_EQ(login("h", oathtool("--hotp", 11)).result, AttemptResult::kAccepted);
  const AttemptReport again = login("h", oathtool("--hotp", 50), true);
  ASSERT_EQ(again.result, AttemptResult::kNextPasscode);
  EXPECT_EQ(login("h", oathtool("--hotp", 51), false, again.nextState.c_str()).result,
            AttemptResult::kAccepted);
  EXPECT_EQ(login("h", oathtool("--hotp", 52)).result, AttemptResult::kAccepted);
  // Ten counters past the next one (53) is 63: 64 is a plain rejection.
  EXPECT_EQ(login("h", oathtool("--hotp", 64)).reason, AttemptReason::kNoMatch);
  EXPECT_EQ(login("h", oathtool("--hotp", 63)).result, AttemptResult::kAccepted);
  EXPECT_EQ(login("h", oathtool("--hotp", 45)).result, AttemptResult::kRejected);
}

// A token whose clock runs 20 minutes ahead is beyond the login window: the
// dialogue takes its code and the next one, and from then on its codes are
// accepted at its drift.
TEST_P(OathKind, DriftedTotpTokenIsHealedByTheDialogue) {
  add("d", oath::OathKind::kTotp);
  const int64_t ahead = 1200;
  const AttemptReport first = login("d", oathtool("--totp", now_ + ahead), true);
  ASSERT_EQ(first.result, AttemptResult::kNextPasscode);
  // Its next code, half a minute later.
  now_ += 30;
  const AttemptReport second =
      login("d", oathtool("--totp", now_ + ahead), false, first.nextState.c_str());
  ASSERT_EQ(second.result, AttemptResult::kAccepted);
  EXPECT_EQ(second.driftAfter, ahead / 30);
  now_ += 60;
  EXPECT_EQ(login("d", oathtool("--totp", now_ + ahead)).result, AttemptResult::kAccepted);
  EXPECT_EQ(login("d", oathtool("--totp", now_ + ahead)).reason, AttemptReason::kReplay);
}

// A PIN in front of a TOTP code: both right passes; a wrong PIN spends the
// code.
TEST_P(OathKind, PinWithTotpToken) {
  std::string hash;
  ASSERT_TRUE(store::hashPin("4711", hash));
  add("p", oath::OathKind::kTotp, {}, 0, hash);
  const AttemptReport wrong = login("p", oathtool("--totp", now_), false, nullptr, "1234");
  EXPECT_EQ(wrong.result, AttemptResult::kRejected);
  EXPECT_EQ(wrong.reason, AttemptReason::kWrongPin);
  EXPECT_EQ(login("p", oathtool("--totp", now_), false, nullptr, "4711").result,
            AttemptResult::kRejected);
  now_ += 30;
  EXPECT_EQ(login("p", oathtool("--totp", now_), false, nullptr, "4711").result,
            AttemptResult::kAccepted);
}

// Sixteen connections send the same code at once: exactly one acceptance.
TEST_P(OathKind, OneCodeFromSixteenConnectionsIsAcceptedOnce) {
  struct Case {
    std::string token;
    oath::OathKind kind;
    std::string code;
  };
  for (const Case& c : {Case{"ct", oath::OathKind::kTotp, oathtool("--totp", now_)},
                        Case{"ch", oath::OathKind::kHotp, oathtool("--hotp", 0)}}) {
    const std::string& token = c.token;
    const std::string& code = c.code;
    add(token, c.kind);
    std::vector<std::thread> threads;
    std::array<AttemptResult, 16> results{};
    for (std::size_t i = 0; i < results.size(); ++i)
      threads.emplace_back([&, i] {
        store::Store s;
        std::string error;
        if (!store::openStore(store_, store::StoreAccess::kChange, &key_, s, error)) return;
        store::setLockWait(s, std::chrono::seconds(30), error);
        std::vector<AttemptReport> reports;
        const store::Attempt attempt{ExportKind::kLogin, code.c_str(), false, 0};
        if (store::verifyBatch(s, {BatchAttempt{token, attempt}}, key_, fixedClock(&now_),
                               store::kDefaultThrottlePolicy, reports, error) == StoreStatus::kOk)
          results[i] = reports[0].result;
        else
          results[i] = AttemptResult::kDamaged;
      });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(std::count(results.begin(), results.end(), AttemptResult::kAccepted), 1) << token;
  }
}

// The day's confirmation and the way back after a clock fix go through the
// token's kind as a login does: a pending TOTP token on a phone five hours
// ahead is confirmed by two consecutive codes; once the phone's clock is put
// right, step-back takes two consecutive codes of the corrected clock, and
// the codes spent while it was ahead stay refused. An HOTP token, which has
// no clock, is refused by kind, nothing verified or counted.
TEST_P(OathKind, ADayOffConfirmationAndStepBackGoThroughTheKind) {
  add("pend", oath::OathKind::kTotp, {}, 0, "", now_ + 3600);
  const int64_t ahead = now_ + 5 * 3600;
  const store::ThrottlePolicy policy = store::kDefaultThrottlePolicy;
  const auto confirm = [&](const std::string& first, const std::string& next) {
    store::Store s;
    open(s);
    AttemptReport report;
    std::string error;
    EXPECT_EQ(store::confirmAcrossTheDay(s, "pend", first.c_str(), next.c_str(),
                                         store::KeyRing{&key_, nullptr}, fixedClock(&now_), policy,
                                         store::KnownRow{}, nullptr, report, error),
              StoreStatus::kOk)
        << error;
    return report;
  };
  const auto stepBack = [&](const std::string& token, const std::string& first,
                            const std::string& next) {
    store::Store s;
    open(s);
    store::StepBackReport report;
    std::string error;
    EXPECT_EQ(store::stepBack(s, key_, token, first, next, fixedClock(&now_), policy, report, error),
              StoreStatus::kOk)
        << error;
    return report;
  };
  const AttemptReport notNext = confirm(oathtool("--totp", ahead), oathtool("--totp", ahead + 60));
  EXPECT_EQ(notNext.result, AttemptResult::kRejected);
  EXPECT_EQ(notNext.reason, AttemptReason::kNotNextPasscode);
  EXPECT_EQ(confirm(oathtool("--totp", ahead), oathtool("--totp", ahead + 30)).result,
            AttemptResult::kConfirmed);
  // Confirmed with the phone's drift: its next code logs in.
  EXPECT_EQ(login("pend", oathtool("--totp", ahead + 60)).result, AttemptResult::kAccepted);
  // The phone's clock is put right: its codes lie below the floor.
  EXPECT_EQ(login("pend", oathtool("--totp", now_)).result, AttemptResult::kRejected);
  EXPECT_EQ(stepBack("pend", oathtool("--totp", now_), oathtool("--totp", now_ + 60)).result,
            store::StepBackResult::kRejected)
      << "not consecutive";
  const store::StepBackReport back =
      stepBack("pend", oathtool("--totp", now_ + 30), oathtool("--totp", now_ + 60));
  EXPECT_EQ(back.result, store::StepBackResult::kMoved);
  EXPECT_EQ(back.driftAfter, 2);
  EXPECT_EQ(std::string(back.kind), "oath");
  EXPECT_EQ(login("pend", oathtool("--totp", now_ + 90)).result, AttemptResult::kAccepted);
  for (const int64_t spent : {ahead, ahead + 30, ahead + 60})
    EXPECT_EQ(login("pend", oathtool("--totp", spent), false).result, AttemptResult::kRejected)
        << spent - now_;

  // An HOTP token resynchronised by the dialogue has no way back.
  add("h", oath::OathKind::kHotp);
  const AttemptReport first = login("h", oathtool("--hotp", 40), true);
  ASSERT_EQ(first.result, AttemptResult::kNextPasscode);
  ASSERT_EQ(login("h", oathtool("--hotp", 41), false, first.nextState.c_str()).result,
            AttemptResult::kAccepted);
  const store::StepBackReport hotp =
      stepBack("h", oathtool("--hotp", 1), oathtool("--hotp", 2));
  EXPECT_EQ(hotp.result, store::StepBackResult::kNotForKind);
  EXPECT_EQ(login("h", oathtool("--hotp", 42)).result, AttemptResult::kAccepted)
      << "nothing counted, the counter where it was";
}

}  // namespace
}  // namespace quorvin::test

namespace quorvin::test {
namespace {

// A user owning a 6-digit TOTP token and a Quorvin token: one PIN and one
// failure count for both, its backup codes each once, every login typed at
// one prompt (PIN in front) and split by the store for each token's shape.
TEST_P(OathKind, OnePinAndCountForAUsersTotpAndQuorvinTokens) {
  add("uma-phone", oath::OathKind::kTotp);
  issue("uma-token");
  ASSERT_EQ(run({"assign", "uma-phone", "uma"}).status, 0);
  ASSERT_EQ(run({"assign", "uma-token", "uma"}).status, 0);
  ASSERT_EQ(run({"pin", "set", "uma"}, "1357\n").status, 0);
  const ToolRun made = run({"backup-codes", "uma", "--count", "2"});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string first = made.out.substr(0, made.out.find('\n'));
  const std::string second = made.out.substr(first.size() + 1, first.size());
  const auto quorvinCode = [this](int64_t at) {
    const ToolRun code = runAt(at, {"code", "uma-token"});
    return code.out.substr(0, code.out.find('\n'));
  };
  const auto typedLogin = [this](const std::string& typed) {
    store::Store s;
    open(s);
    store::Attempt attempt{ExportKind::kLogin, typed.c_str(), false, 0};
    attempt.typed = true;
    std::vector<AttemptReport> reports;
    std::string error;
    EXPECT_EQ(store::verifyBatch(s, {BatchAttempt{"uma", attempt, 0, 0, true}}, key_,
                                 fixedClock(&now_), store::kDefaultThrottlePolicy, reports, error),
              StoreStatus::kOk)
        << error;
    return reports.empty() ? AttemptReport{} : reports[0];
  };
  const auto failures = [this] {
    const std::vector<store::SqlRow> rows =
        sql("SELECT failures FROM users WHERE name = $1", {store::sqlText("uma")});
    return rows.empty() ? std::string("none") : rows[0][0].value_or("null");
  };

  AttemptReport r = typedLogin("1357" + oathtool("--totp", now_));
  EXPECT_EQ(r.result, AttemptResult::kAccepted);
  EXPECT_EQ(r.token, "uma-phone");
  r = typedLogin("1357" + quorvinCode(now_));
  EXPECT_EQ(r.result, AttemptResult::kAccepted);
  EXPECT_EQ(r.token, "uma-token");
  // A wrong PIN before either token's right code, and a wrong PIN with a
  // wrong code: each counted once, on the user.
  r = typedLogin("2468" + oathtool("--totp", now_ + 30));
  EXPECT_EQ(r.result, AttemptResult::kRejected);
  EXPECT_EQ(r.reason, AttemptReason::kWrongPin);
  EXPECT_EQ(failures(), "1");
  r = typedLogin("2468" + quorvinCode(now_ + 60));
  EXPECT_EQ(r.reason, AttemptReason::kWrongPin);
  EXPECT_EQ(failures(), "2");
  r = typedLogin("2468" "000000");
  EXPECT_EQ(r.reason, AttemptReason::kWrongPinAndPasscode);
  EXPECT_EQ(failures(), "3");
  // Each wrong PIN spent the code it came with.
  EXPECT_EQ(typedLogin("1357" + oathtool("--totp", now_ + 30)).result, AttemptResult::kRejected);
  EXPECT_EQ(failures(), "4");
  // A backup code after the PIN logs in once, and clears the count.
  r = typedLogin("1357" + first);
  EXPECT_EQ(r.result, AttemptResult::kAccepted);
  EXPECT_EQ(r.reason, AttemptReason::kBackupCode);
  EXPECT_EQ(failures(), "0");
  EXPECT_EQ(typedLogin("1357" + first).result, AttemptResult::kRejected);
  // Without the PIN a right backup code is rejected, and spent.
  EXPECT_EQ(typedLogin(second).reason, AttemptReason::kWrongPin);
  EXPECT_EQ(typedLogin("1357" + second).result, AttemptResult::kRejected);
  EXPECT_EQ(failures(), "3");
}

}  // namespace
}  // namespace quorvin::test

namespace quorvin::test {
namespace {

// A TOTP token healed two hours ahead by the dialogue, its clock then put
// right: the corrected code earns the offer and its next code takes the
// token back through the kind; the codes spent while ahead earn nothing. An
// HOTP token past the look-ahead's dialogue is offered no way back.
TEST_P(OathKind, TheDialogueTakesATotpTokenBackAfterItsClockIsPutRight) {
  add("t", oath::OathKind::kTotp);
  const int64_t ahead = 7200;
  const AttemptReport forward = login("t", oathtool("--totp", now_ + ahead), true);
  ASSERT_EQ(forward.result, AttemptResult::kNextPasscode);
  ASSERT_EQ(login("t", oathtool("--totp", now_ + ahead + 30), false, forward.nextState.c_str())
                .result,
            AttemptResult::kAccepted);
  now_ += 60;
  const AttemptReport spent = login("t", oathtool("--totp", now_ - 60 + ahead), true);
  EXPECT_EQ(spent.result, AttemptResult::kRejected) << "spent while ahead";
  const AttemptReport back = login("t", oathtool("--totp", now_ + 30), true);
  EXPECT_EQ(back.result, AttemptResult::kRejected) << "one offer for each run of failures";
  {
    store::Store s;
    open(s);
    std::string error;
    int64_t cleared = 0;
    ASSERT_EQ(store::unlockToken(s, key_, "t", cleared, error), StoreStatus::kOk) << error;
  }
  const AttemptReport offer = login("t", oathtool("--totp", now_), true);
  ASSERT_EQ(offer.result, AttemptResult::kNextPasscode);
  const AttemptReport moved =
      login("t", oathtool("--totp", now_ + 30), false, offer.nextState.c_str());
  EXPECT_EQ(moved.result, AttemptResult::kAccepted);
  EXPECT_EQ(moved.driftAfter, 1);
  EXPECT_EQ(login("t", oathtool("--totp", now_ + 60)).result, AttemptResult::kAccepted);
  for (const int64_t was : {now_ - 60 + ahead, now_ - 60 + ahead + 30, now_, now_ + 30})
    EXPECT_EQ(login("t", oathtool("--totp", was), true).result, AttemptResult::kRejected)
        << was - now_;
}

}  // namespace
}  // namespace quorvin::test
