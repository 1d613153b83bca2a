// The next-passcode dialogue through the store's own interface: a token whose
// clock runs two hours ahead logs in with two consecutive passcodes, and
// every other second half (a wrong passcode, a late, foreign, altered or
// spent state) is a counted rejection that moves nothing.
#include <functional>
#include <map>
#include <set>

#include "src/api/record_key.h"
#include "store/next_passcode.h"
#include "store/verification.h"
#include "tool_fixture.h"

namespace quorvin::test {
namespace {

using store::AttemptReason;
using store::AttemptReport;
using store::AttemptResult;
using store::StoreStatus;

// The token's clock runs this many time steps ahead of the service's.
constexpr int32_t kAhead = 120;
constexpr int32_t kTokenStep = kNowStep + kAhead;

class NextPasscode : public ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_EQ(readRecordKeyFile(keyFile_.c_str(), key_), KeyStatus::kLoaded);
  }
  void TearDown() override {
    store::closeStore(store_handle_);
    ToolTest::TearDown();
  }

  // The table's rows reach these through the fixture itself.
 public:
  // login verifies |passcode| for |token| as the service does, with |state|
  // when it is not null.
  AttemptReport login(const std::string& token, const std::string& passcode,
                      const std::string* state = nullptr, bool offer = true,
                      const char* pin = nullptr) {
    store::Attempt attempt{ExportKind::kLogin, passcode.c_str(), false, 0};
    attempt.offerNextPasscode = offer;
    attempt.pin = pin;
    attempt.state = state != nullptr ? state->c_str() : nullptr;
    AttemptReport report{};
    std::string error;
    // Opened at the first login: issue has made the store by then.
    if (store_handle_.connection.handle == nullptr) {
      EXPECT_TRUE(store::openStore(store_, store::StoreAccess::kChange, &key_, store_handle_, error))
          << error;
    }
    EXPECT_EQ(store::verifyAttempt(store_handle_, token, attempt,
                                   store::KeyRing{&key_, nullptr}, fixedClock(&now_),
                                   store::kDefaultThrottlePolicy, report, error),
              StoreStatus::kOk)
        << error;
    return report;
  }

  // firstHalf starts a dialogue for |token| and returns its state.
  std::string firstHalf(const std::string& token) {
    const AttemptReport report = login(token, passcodeOf(kSeedHex, kTokenStep));
    EXPECT_EQ(report.result, AttemptResult::kNextPasscode);
    EXPECT_EQ(report.reason, AttemptReason::kBeyondLoginWindow);
    EXPECT_EQ(report.nextState.size(), store::kNextPasscodeStateLength);
    return report.nextState;
  }

  std::string column(const std::string& name, const std::string& token) {
    return sql("SELECT " + name + " FROM tokens WHERE id = $1", {store::sqlText(token)})[0][0]
        .value_or("");
  }

  RecordKey key_{};
  int64_t now_ = kNow;
  store::Store store_handle_;
};
INSTANTIATE_TEST_SUITE_P(Stores, NextPasscode, storeBackends(), backendName);

TEST_P(NextPasscode, TwoHoursAheadLogsInWithTheNextPasscodeAndMovesTheDrift) {
  issue("alice");
  const std::string state = firstHalf("alice");
  // The first half moved nothing and counted as a failure.
  EXPECT_EQ(column("failures", "alice"), "1");
  EXPECT_EQ(column("replay_floor", "alice"), "0");

  now_ += 40;  // the holder waits for the token to show its next passcode
  const AttemptReport second = login("alice", passcodeOf(kSeedHex, kTokenStep + 1), &state);
  EXPECT_EQ(second.result, AttemptResult::kAccepted);
  EXPECT_EQ(second.reason, AttemptReason::kNone);
  EXPECT_EQ(second.driftBefore, 0);
  // The service's clock has reached the next step too: the token is still
  // kAhead steps ahead.
  const int32_t drift = kTokenStep + 1 - static_cast<int32_t>(now_ / 60);
  EXPECT_EQ(drift, kAhead);
  EXPECT_EQ(second.driftAfter, drift);
  EXPECT_EQ(second.floor, kTokenStep + 1);
  EXPECT_EQ(column("failures", "alice"), "0");

  // The token is back in the login window: its following passcode logs in
  // at once, and the two of the dialogue never again.
  now_ += 60;
  EXPECT_EQ(login("alice", passcodeOf(kSeedHex, kTokenStep + 1)).reason, AttemptReason::kReplay);
  EXPECT_EQ(login("alice", passcodeOf(kSeedHex, kTokenStep + 2)).result, AttemptResult::kAccepted);

  const auto events = sql("SELECT result, reason, drift_before, drift_after FROM events ORDER BY id");
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0][0].value_or(""), "next_passcode");
  EXPECT_EQ(events[0][1].value_or(""), "beyond the login window");
  EXPECT_EQ(events[1][0].value_or(""), "accepted");
  EXPECT_EQ(events[1][3].value_or(""), std::to_string(drift));
}

// The dialogue is offered whatever the PIN typed with the stale passcode:
// a right, a wrong and a missing PIN get the same answer, a state of the
// same form, and one failure each, so the offer tells a guesser holding one
// stale passcode nothing of the PIN. The PIN is judged when the next
// passcode completes the dialogue: only the right one logs in; the others
// are counted rejections that move nothing and spend the state.
TEST_P(NextPasscode, TheOfferDoesNotTellARightPinFromAWrongOne) {
  const struct {
    const char* token;
    const char* pin;
    AttemptResult result;
    AttemptReason reason;
    const char* event;
  } rows[] = {
      {"right", "2468", AttemptResult::kAccepted, AttemptReason::kNone,
       "beyond the login window"},
      {"wrong", "1357", AttemptResult::kRejected, AttemptReason::kWrongPin,
       "beyond the login window, PIN not right"},
      {"missing", "", AttemptResult::kRejected, AttemptReason::kWrongPin,
       "beyond the login window, PIN not right"},
  };
  const std::string next = passcodeOf(kSeedHex, kTokenStep + 1);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.token);
    now_ = kNow;
    issue(row.token);
    ASSERT_EQ(run({"pin", "set", row.token}, "2468\n").status, 0);
    const AttemptReport first =
        login(row.token, passcodeOf(kSeedHex, kTokenStep), nullptr, true, row.pin);
    EXPECT_EQ(first.result, AttemptResult::kNextPasscode);
    EXPECT_EQ(first.nextState.size(), store::kNextPasscodeStateLength);
    EXPECT_EQ(first.refusedUntil, 0);
    EXPECT_EQ(column("failures", row.token), "1");
    const auto event = sql("SELECT result, reason FROM events WHERE token = $1 ORDER BY id DESC",
                           {store::sqlText(row.token)});
    EXPECT_EQ(event[0][0].value_or(""), "next_passcode");
    EXPECT_EQ(event[0][1].value_or(""), row.event);

    now_ += 40;
    const AttemptReport second = login(row.token, next, &first.nextState);
    EXPECT_EQ(second.result, row.result);
    EXPECT_EQ(second.reason, row.reason);
    if (row.result == AttemptResult::kAccepted) continue;
    EXPECT_EQ(column("replay_floor", row.token), "0") << "the drift moved";
    EXPECT_EQ(column("failures", row.token), "2");
    EXPECT_EQ(login(row.token, next, &first.nextState).reason, AttemptReason::kStateInvalid);
  }
}

// Each row starts a dialogue of its own token, then spoils its second half
// in one way; the rows are every way the dialogue must not log in.
TEST_P(NextPasscode, EveryOtherSecondHalfIsACountedRejection) {
  issue("bob");
  const std::string bobState = firstHalf("bob");
  const std::string next = passcodeOf(kSeedHex, kTokenStep + 1);
  const struct {
    const char* name;
    // Makes the state (and anything else) of the second half from the first
    // half's state; returns the passcode to send.
    std::function<std::string(NextPasscode&, const std::string& token, std::string& state)> spoil;
    AttemptReason reason;
    // The throttle does not count the passcode of its last failure again
    // within its repeat window: the holder's own retyping costs nothing.
    bool counted = true;
  } rows[] = {
      {"a passcode that is not the next one",
       [](NextPasscode&, const std::string&, std::string&) {
         return passcodeOf(kSeedHex, kTokenStep + 2);
       },
       AttemptReason::kNotNextPasscode},
      {"the first passcode again",
       [](NextPasscode&, const std::string&, std::string&) {
         return passcodeOf(kSeedHex, kTokenStep);
       },
       AttemptReason::kNotNextPasscode, false},
      {"a state past its two minutes",
       [&](NextPasscode& test, const std::string&, std::string&) {
         test.now_ += store::kNextPasscodeStateSeconds;
         return next;
       },
       AttemptReason::kStateExpired},
      {"another token's state",
       [&](NextPasscode&, const std::string&, std::string& state) {
         state = bobState;
         return next;
       },
       AttemptReason::kStateInvalid},
      {"a state with one digit changed",
       [&](NextPasscode&, const std::string&, std::string& state) {
         state[20] = state[20] == '0' ? '1' : '0';
         return next;
       },
       AttemptReason::kStateInvalid},
      {"a state that is not one at all",
       [&](NextPasscode&, const std::string&, std::string& state) {
         state = "\"}\n" + state;
         return next;
       },
       AttemptReason::kStateInvalid},
      {"a state spent by a wrong next passcode",
       [&](NextPasscode& test, const std::string& token, std::string& state) {
         EXPECT_EQ(test.login(token, passcodeOf(kSeedHex, kTokenStep + 3), &state).reason,
                   AttemptReason::kNotNextPasscode);
         return next;
       },
       AttemptReason::kStateInvalid},
      {"a state overtaken by another login",
       [&](NextPasscode& test, const std::string& token, std::string&) {
         EXPECT_EQ(test.login(token, "00000000").result, AttemptResult::kRejected);
         return next;
       },
       AttemptReason::kStateInvalid},
  };
  int number = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    now_ = kNow;
    const std::string token = "t" + std::to_string(number++);
    issue(token);
    std::string state = firstHalf(token);
    const std::string firstState = state;
    const std::string failuresBefore = column("failures", token);
    const std::string passcode = row.spoil(*this, token, state);
    const std::string failuresSpoilt = column("failures", token);
    const AttemptReport report = login(token, passcode, &state);
    EXPECT_EQ(report.result, AttemptResult::kRejected);
    EXPECT_EQ(report.reason, row.reason);
    EXPECT_EQ(column("replay_floor", token), "0") << "the drift moved";
    EXPECT_EQ(std::stoi(column("failures", token)), std::stoi(failuresSpoilt) + (row.counted ? 1 : 0));
    EXPECT_GE(std::stoi(failuresSpoilt), std::stoi(failuresBefore));
    // However it failed, the dialogue is over: its right next passcode,
    // with its state, no longer logs in.
    EXPECT_EQ(login(token, next, &firstState).result, AttemptResult::kRejected);
  }
}

TEST_P(NextPasscode, OneStateLogsInOnceEvenFromAnotherConnection) {
  issue("carol");
  const std::string state = firstHalf("carol");
  const std::string next = passcodeOf(kSeedHex, kTokenStep + 1);
  // A second service on the same database: a connection of its own.
  store::Store other;
  std::string error;
  ASSERT_TRUE(store::openStore(store_, store::StoreAccess::kChange, &key_, other, error)) << error;
  store::Attempt attempt{ExportKind::kLogin, next.c_str(), false, 0};
  attempt.offerNextPasscode = true;
  attempt.state = state.c_str();
  AttemptReport report{};
  ASSERT_EQ(store::verifyAttempt(other, "carol", attempt, store::KeyRing{&key_, nullptr},
                                 fixedClock(&now_), store::kDefaultThrottlePolicy, report, error),
            StoreStatus::kOk)
      << error;
  EXPECT_EQ(report.result, AttemptResult::kAccepted);
  store::closeStore(other);
  const AttemptReport again = login("carol", next, &state);
  EXPECT_EQ(again.result, AttemptResult::kRejected);
  EXPECT_EQ(again.reason, AttemptReason::kStateInvalid);
}

TEST_P(NextPasscode, OnlyPasscodesBeyondTheFloorAndOnlyWhenOfferedStartADialogue) {
  issue("dave");
  ASSERT_EQ(login("dave", passcodeOf(kSeedHex, kNowStep)).result, AttemptResult::kAccepted);
  // Two hours behind the floor: an old passcode, rejected as any other.
  AttemptReport old = login("dave", passcodeOf(kSeedHex, kNowStep - kAhead));
  EXPECT_EQ(old.result, AttemptResult::kRejected);
  EXPECT_EQ(old.reason, AttemptReason::kNoMatch);
  EXPECT_TRUE(old.nextState.empty());
  // The tool's own verify does not offer the dialogue.
  old = login("dave", passcodeOf(kSeedHex, kTokenStep), nullptr, false);
  EXPECT_EQ(old.result, AttemptResult::kRejected);
  EXPECT_EQ(old.reason, AttemptReason::kNoMatch);
  EXPECT_TRUE(old.nextState.empty());
  // A login with a narrower window than the whole login window asked for
  // strictness: rejected.
  {
    const std::string code = passcodeOf(kSeedHex, kTokenStep);
    store::Attempt narrow{ExportKind::kLogin, code.c_str(), false, 10};
    narrow.offerNextPasscode = true;
    AttemptReport report{};
    std::string error;
    ASSERT_EQ(store::verifyAttempt(store_handle_, "dave", narrow, store::KeyRing{&key_, nullptr},
                                   fixedClock(&now_), store::kDefaultThrottlePolicy, report, error),
              StoreStatus::kOk)
        << error;
    EXPECT_EQ(report.reason, AttemptReason::kNoMatch);
    EXPECT_TRUE(report.nextState.empty());
  }
  // Beyond the resynchronisation window: rejected.
  old = login("dave", passcodeOf(kSeedHex, kNowStep + 1441));
  EXPECT_EQ(old.result, AttemptResult::kRejected);
  EXPECT_TRUE(old.nextState.empty());
}

// One batch of wrong logins, given in an order other than the rows', some of
// drifted tokens and some plain guesses: the searches of the day run together,
// and each drifted one, and only those, gets its own state, its event saying
// so, and logs in with its next passcode.
// The day is searched only where it can help a holder: on the token's first
// wrong attempt since its last acceptance or unlock. A drifted passcode after
// another wrong one, or the same attempt again, is a plain rejection; after
// an unlock or an acceptance the first wrong attempt is searched again.
TEST_P(NextPasscode, TheDayIsSearchedOnlyOnAFirstWrongAttempt) {
  issue("alice");
  const std::string drifted = passcodeOf(kSeedHex, kTokenStep);
  const std::string wrong = passcodeOf(kSeedHex, kNowStep + 2000);  // beyond any window
  const AttemptReport first = login("alice", wrong);
  EXPECT_EQ(first.reason, AttemptReason::kNoMatch);
  EXPECT_TRUE(first.daySearched);
  const AttemptReport second = login("alice", drifted);
  EXPECT_EQ(second.result, AttemptResult::kRejected);
  EXPECT_EQ(second.reason, AttemptReason::kNoMatch);
  EXPECT_FALSE(second.daySearched);
  EXPECT_FALSE(second.daySearchOverBudget);

  ASSERT_EQ(run({"unlock", "alice"}).status, 0);
  const AttemptReport unlocked = login("alice", drifted);
  EXPECT_EQ(unlocked.result, AttemptResult::kNextPasscode);
  EXPECT_TRUE(unlocked.daySearched);
  // The same attempt again: not counted, not searched.
  const AttemptReport again = login("alice", drifted);
  EXPECT_EQ(again.result, AttemptResult::kRejected);
  EXPECT_FALSE(again.daySearched);
  EXPECT_EQ(column("failures", "alice"), "1");

  // A dialogue that ends in an acceptance: the next wrong attempt is a first
  // again (the repeat above wrote the row and so spent the state).
  ASSERT_EQ(run({"unlock", "alice"}).status, 0);
  now_ += 60;
  const std::string state = firstHalf("alice");
  now_ += 40;
  EXPECT_EQ(login("alice", passcodeOf(kSeedHex, kTokenStep + 1), &state).result,
            AttemptResult::kAccepted);
  EXPECT_TRUE(login("alice", wrong).daySearched);
}

// The service's budget of day searches: beyond it a wrong login is a plain
// rejection, counted, and its token's search stays owed, so that the
// holder's next attempt (here the same passcode again) is searched once the
// budget allows.
TEST_P(NextPasscode, BeyondTheBudgetAWrongLoginIsAPlainRejectionAndTheSearchIsOwed) {
  constexpr int kTokens = 3;
  const std::string drifted = passcodeOf(kSeedHex, kTokenStep);
  for (int i = 0; i < kTokens; ++i) issue("b" + std::to_string(i));
  std::string error;
  ASSERT_TRUE(store::openStore(store_, store::StoreAccess::kChange, &key_, store_handle_, error))
      << error;
  const auto batchOf = [&](store::DaySearches& searches) {
    std::vector<store::BatchAttempt> batch;
    for (int i = 0; i < kTokens; ++i) {
      store::Attempt attempt{ExportKind::kLogin, drifted.c_str(), false, 0};
      attempt.offerNextPasscode = true;
      batch.push_back(store::BatchAttempt{"b" + std::to_string(i), attempt});
    }
    std::vector<AttemptReport> reports;
    EXPECT_EQ(store::verifyBatch(store_handle_, batch, store::KeyRing{&key_, nullptr},
                                 fixedClock(&now_), store::kDefaultThrottlePolicy, reports, error,
                                 &searches),
              StoreStatus::kOk)
        << error;
    return reports;
  };
  store::DaySearches one;
  one.threads = 2;
  one.perSecond = 1;
  store::startDaySearches(one);
  const std::vector<AttemptReport> spent = batchOf(one);
  ASSERT_EQ(spent.size(), static_cast<std::size_t>(kTokens));
  int offered = 0;
  std::vector<int> owed;
  for (int i = 0; i < kTokens; ++i) {
    const AttemptReport& report = spent[static_cast<std::size_t>(i)];
    if (report.result == AttemptResult::kNextPasscode) {
      ++offered;
      EXPECT_TRUE(report.daySearched);
    } else {
      EXPECT_EQ(report.result, AttemptResult::kRejected);
      EXPECT_EQ(report.reason, AttemptReason::kNoMatch);
      EXPECT_TRUE(report.daySearchOverBudget);
      owed.push_back(i);
    }
    EXPECT_EQ(column("failures", "b" + std::to_string(i)), "1");
  }
  EXPECT_EQ(offered, 1);
  EXPECT_EQ(one.searched.load(), 1u);
  EXPECT_EQ(one.overBudget.load(), 2u);

  store::DaySearches more;
  more.perSecond = 100;
  store::startDaySearches(more);
  const std::vector<AttemptReport> later = batchOf(more);
  for (const int i : owed) {
    const AttemptReport& report = later[static_cast<std::size_t>(i)];
    EXPECT_EQ(report.result, AttemptResult::kNextPasscode) << i;
    EXPECT_EQ(column("failures", "b" + std::to_string(i)), "1") << "the same attempt again";
  }
}

TEST_P(NextPasscode, ABatchOfWrongLoginsOffersEachDriftedTokenItsOwnState) {
  constexpr int kTokens = 12;
  std::vector<std::string> tokens, codes;
  for (int i = 0; i < kTokens; ++i) {
    tokens.push_back("t" + std::to_string(10 + i));
    issue(tokens.back());
    // Even tokens run two hours ahead; the odd ones' passcodes are beyond
    // any window.
    codes.push_back(passcodeOf(kSeedHex, i % 2 == 0 ? kTokenStep : kNowStep + 2000));
  }
  std::string error;
  ASSERT_TRUE(store::openStore(store_, store::StoreAccess::kChange, &key_, store_handle_, error))
      << error;
  std::vector<store::BatchAttempt> batch;
  for (int i = kTokens - 1; i >= 0; --i) {
    store::Attempt attempt{ExportKind::kLogin, codes[static_cast<std::size_t>(i)].c_str(), false, 0};
    attempt.offerNextPasscode = true;
    batch.push_back(store::BatchAttempt{tokens[static_cast<std::size_t>(i)], attempt});
  }
  std::vector<AttemptReport> reports;
  ASSERT_EQ(store::verifyBatch(store_handle_, batch, store::KeyRing{&key_, nullptr},
                               fixedClock(&now_), store::kDefaultThrottlePolicy, reports, error),
            StoreStatus::kOk)
      << error;
  ASSERT_EQ(reports.size(), batch.size());
  std::map<std::string, AttemptReport> byToken;
  for (std::size_t k = 0; k < batch.size(); ++k) byToken[batch[k].token] = reports[k];
  std::set<std::string> states;
  for (int i = 0; i < kTokens; ++i) {
    const std::string& token = tokens[static_cast<std::size_t>(i)];
    const AttemptReport& report = byToken[token];
    const bool drifted = i % 2 == 0;
    EXPECT_EQ(report.result, drifted ? AttemptResult::kNextPasscode : AttemptResult::kRejected)
        << token;
    EXPECT_EQ(report.reason, drifted ? AttemptReason::kBeyondLoginWindow : AttemptReason::kNoMatch)
        << token;
    EXPECT_EQ(report.nextState.empty(), !drifted) << token;
    if (drifted) states.insert(report.nextState);
    const auto event = sql("SELECT result, reason FROM events WHERE token = $1", {store::sqlText(token)});
    ASSERT_EQ(event.size(), 1u) << token;
    EXPECT_EQ(event[0][0].value_or(""), store::resultName(report.result)) << token;
    EXPECT_EQ(event[0][1].value_or(""), store::reasonName(report.reason)) << token;
    EXPECT_EQ(column("failures", token), "1") << token;
  }
  EXPECT_EQ(states.size(), static_cast<std::size_t>(kTokens / 2));

  now_ += 40;
  for (int i = 0; i < kTokens; i += 2) {
    const std::string& token = tokens[static_cast<std::size_t>(i)];
    const std::string state = byToken[token].nextState;
    EXPECT_EQ(login(token, passcodeOf(kSeedHex, kTokenStep + 1), &state).result,
              AttemptResult::kAccepted)
        << token;
  }
}

}  // namespace
}  // namespace quorvin::test
