// Token PINs through the store and the tool: the PIN and the passcode are
// checked together and nothing tells which half was wrong but the event's
// reason; only the PIN's Argon2id hash is kept, inside the row's binding.
#include <argon2.h>

#include <nlohmann/json.hpp>

#include "src/api/record_key.h"
#include "store/pin.h"
#include "store/verification.h"
#include "tool_fixture.h"

namespace quorvin::test {
namespace {

using store::AttemptReason;
using store::AttemptReport;
using store::AttemptResult;
using store::sqlInteger;
using store::sqlText;
using store::StoreStatus;

constexpr char kPin[] = "2468";

class TokenPins : public ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_EQ(readRecordKeyFile(keyFile_.c_str(), key_), KeyStatus::kLoaded);
  }

  // issueWithPin issues |token| and sets its PIN through the tool, as a
  // script does: one line on standard input.
  void issueWithPin(const std::string& token, const std::string& pin = kPin) {
    issue(token);
    const ToolRun set = run({"pin", "set", token}, pin + "\n");
    ASSERT_EQ(set.status, 0) << set.err;
  }

  // login verifies through the store as the service does, one attempt.
  AttemptReport login(const std::string& token, const std::string& passcode, const char* pin,
                      bool required = false) {
    store::Store s;
    std::string error;
    EXPECT_TRUE(store::openStore(store_, store::StoreAccess::kChange, &key_, s, error)) << error;
    store::Attempt attempt{ExportKind::kLogin, passcode.c_str(), false, 0};
    attempt.pin = pin;
    attempt.pinRequired = required;
    AttemptReport report{};
    EXPECT_EQ(store::verifyAttempt(s, token, attempt, store::KeyRing{&key_, nullptr},
                                   fixedClock(&now_), store::kDefaultThrottlePolicy, report, error),
              StoreStatus::kOk)
        << error;
    return report;
  }

  std::string failures(const std::string& token) {
    return sql("SELECT failures FROM tokens WHERE id = $1", {sqlText(token)})[0][0].value_or("");
  }

  std::string lastReason(const std::string& token) {
    const auto rows =
        sql("SELECT reason FROM events WHERE token = $1 ORDER BY id DESC LIMIT 1", {sqlText(token)});
    return rows.empty() ? std::string("(no event)") : rows[0][0].value_or("(null)");
  }

  RecordKey key_{};
  int64_t now_ = kNow;
};
INSTANTIATE_TEST_SUITE_P(Stores, TokenPins, storeBackends(), backendName);

TEST_P(TokenPins, RightPinAndPasscodeLogInOnce) {
  issueWithPin("alice");
  const std::string passcode = passcodeOf(kSeedHex, kNowStep);
  const AttemptReport first = login("alice", passcode, kPin);
  EXPECT_EQ(first.result, AttemptResult::kAccepted);
  const AttemptReport again = login("alice", passcode, kPin);
  EXPECT_EQ(again.result, AttemptResult::kRejected);
  EXPECT_EQ(again.reason, AttemptReason::kReplay);
  // The store holds the hash, never the PIN.
  const std::string hash = sql("SELECT pin_hash FROM tokens WHERE id = 'alice'")[0][0].value_or("");
  EXPECT_EQ(hash.rfind("$argon2id$v=19$m=19456,t=2,p=1$", 0), 0u) << hash;
  EXPECT_EQ(hash.find(kPin), std::string::npos);
}

// Every way of getting one half or both wrong: the same result, one failure
// counted each; only the event's reason differs. Rows: the PIN and passcode
// halves, right or wrong, and the two cases of a token without a PIN.
TEST_P(TokenPins, WrongHalvesAnswerAndCountAlike) {
  const std::string right = passcodeOf(kSeedHex, kNowStep);
  const std::string wrong = right == "00000000" ? "11111111" : "00000000";
  const struct {
    const char* token;
    bool hasPin;
    const char* pin;
    const std::string* passcode;
    bool required;
    const char* reason;
  } rows[] = {
      {"wrongpin", true, "1357", &right, false, "wrong PIN"},
      {"nopin-given", true, "", &right, false, "wrong PIN"},
      {"wrongcode", true, kPin, &wrong, false, "no match"},
      {"bothwrong", true, "1357", &wrong, false, "wrong PIN and passcode"},
      {"required", false, "", &right, true, "no PIN set"},
      {"unasked", false, "1357", &right, false, "PIN given, none set"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.token);
    if (row.hasPin)
      issueWithPin(row.token);
    else
      issue(row.token);
    const AttemptReport report = login(row.token, *row.passcode, row.pin, row.required);
    EXPECT_EQ(report.result, AttemptResult::kRejected);
    EXPECT_EQ(failures(row.token), "1");
    EXPECT_EQ(lastReason(row.token), row.reason);
  }
  // Through the tool as well: the same answer for a wrong PIN and a wrong
  // passcode.
  issueWithPin("tool");
  const ToolRun wrongPin = run({"verify", "tool", right, "--with-pin"}, "1357\n");
  const ToolRun wrongCode = run({"verify", "tool", wrong, "--with-pin"}, std::string(kPin) + "\n");
  EXPECT_EQ(wrongPin.status, 1) << wrongPin.err;
  EXPECT_EQ(wrongCode.status, 1) << wrongCode.err;
  EXPECT_EQ(wrongPin.out, wrongCode.out);
}

// Every PIN tried is a guess of its own, whatever the passcode: PINs sent
// with one wrong passcode reach the throttle as many passcodes would. Only
// the exact repeat of a whole attempt (the same passcode with the same PIN)
// within the repeat window is not counted again, for a wrong PIN as for the
// right one, and a token without a PIN counts the PINs given for it alike.
TEST_P(TokenPins, EveryPinTriedIsACountedGuess) {
  const std::string right = passcodeOf(kSeedHex, kNowStep);
  const std::string wrong = right == "00000000" ? "11111111" : "00000000";
  for (const bool hasPin : {true, false}) {
    SCOPED_TRACE(hasPin ? "a token with a PIN" : "a token without one");
    const std::string token = hasPin ? "alice" : "bob";
    if (hasPin)
      issueWithPin(token);
    else
      issue(token);
    EXPECT_EQ(login(token, wrong, "1000").result, AttemptResult::kRejected);
    EXPECT_EQ(login(token, wrong, "1000").result, AttemptResult::kRejected);
    EXPECT_EQ(failures(token), "1") << "the same attempt again";
    EXPECT_EQ(login(token, wrong, kPin).result, AttemptResult::kRejected);
    EXPECT_EQ(login(token, wrong, kPin).result, AttemptResult::kRejected);
    EXPECT_EQ(failures(token), "2");
    for (const char* pin : {"1001", "1002", "1003"})
      EXPECT_EQ(login(token, wrong, pin).result, AttemptResult::kRejected) << pin;
    EXPECT_EQ(failures(token), "5");
    // The throttle stops the guesses: not even the right pair is verified.
    const AttemptReport stopped = login(token, right, hasPin ? kPin : "");
    EXPECT_EQ(stopped.result, AttemptResult::kRefused);
    EXPECT_EQ(stopped.reason, AttemptReason::kThrottled);
  }
}

// A wrong PIN with the right passcode spends that passcode: it cannot be
// tried again with another PIN. The next one logs in with the right PIN.
TEST_P(TokenPins, WrongPinSpendsThePasscode) {
  issueWithPin("alice");
  const std::string passcode = passcodeOf(kSeedHex, kNowStep);
  const std::string record = storedRecord("alice");
  EXPECT_EQ(login("alice", passcode, "1357").reason, AttemptReason::kWrongPin);
  EXPECT_EQ(storedRecord("alice"), record) << "the record stays as it was";
  const AttemptReport retried = login("alice", passcode, kPin);
  EXPECT_EQ(retried.result, AttemptResult::kRejected);
  EXPECT_EQ(retried.reason, AttemptReason::kBelowFloor);
  now_ += 60;
  EXPECT_EQ(login("alice", passcodeOf(kSeedHex, kNowStep + 1), kPin).result,
            AttemptResult::kAccepted);
  EXPECT_EQ(failures("alice"), "0");
}

// A writer without the key can neither set, change nor clear a PIN: the row
// reads as damaged. The substitute hash is a valid Argon2id hash of a PIN the
// writer knows, under parameters far weaker than the store's.
TEST_P(TokenPins, PinEditsThroughTheStoreReadAsDamaged) {
  issueWithPin("alice");
  // A seed of its own: a row whose record text another row holds reads as
  // bound to that token, not as damaged.
  const std::string bobSeed(64, '3');
  issue("bob", bobSeed);
  char weak[128];
  const uint8_t salt[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  ASSERT_EQ(argon2id_hash_encoded(1, 8, 1, "0000", 4, salt, sizeof salt, 32, weak, sizeof weak),
            ARGON2_OK);
  const struct {
    const char* what;
    const char* token;
    std::string set;
    std::vector<store::SqlValue> params;
    const char* pin;
  } cases[] = {
      {"a PIN hash replaced", "alice", "pin_hash = $1", {sqlText(weak)}, "0000"},
      {"a PIN cleared", "alice", "pin_hash = NULL, pin_changed = 0", {}, ""},
      {"a PIN's change time edited", "alice", "pin_changed = $1", {sqlInteger(1)}, kPin},
      {"a PIN set where there was none", "bob", "pin_hash = $1, pin_changed = $2",
       {sqlText(weak), sqlInteger(kNow)}, "0000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<store::SqlRow> saved =
        sql("SELECT pin_hash, pin_changed FROM tokens WHERE id = $1", {sqlText(c.token)});
    std::vector<store::SqlValue> params = c.params;
    params.push_back(sqlText(c.token));
    sql("UPDATE tokens SET " + c.set + " WHERE id = $" + std::to_string(params.size()), params);
    const std::string passcode = passcodeOf(c.token == std::string("bob") ? bobSeed : kSeedHex, kNowStep);
    const AttemptReport report = login(c.token, passcode, c.pin);
    EXPECT_EQ(report.result, AttemptResult::kDamaged);
    EXPECT_EQ(lastReason(c.token), "damaged");
    // The tool's writers refuse the row rather than bless the edit.
    expectError(run({"pin", "clear", c.token}), "damaged");
    expectError(run({"pin", "set", c.token}, "9999\n"), "damaged");
    sql("UPDATE tokens SET pin_hash = $1, pin_changed = $2 WHERE id = $3",
        {saved[0][0] ? sqlText(*saved[0][0]) : store::sqlNull(),
         sqlInteger(std::stoll(saved[0][1].value_or("0"))), sqlText(c.token)});
  }
  EXPECT_EQ(login("alice", passcodeOf(kSeedHex, kNowStep), kPin).result, AttemptResult::kAccepted);
}

TEST_P(TokenPins, ToolSetsAndClearsUnderThePolicy) {
  issue("alice");
  // Never on the command line.
  EXPECT_NE(run({"pin", "set", "alice", "1234"}).status, 0);
  const struct {
    std::vector<std::string> args;
    std::string input;
    const char* refusal;  // null: accepted
  } rows[] = {
      {{"pin", "set", "alice"}, "123\n", "at least 4"},
      {{"pin", "set", "alice"}, "12a4\n", "digits only"},
      {{"pin", "set", "alice"}, "\n", "nothing"},
      {{"pin", "set", "alice"}, "1234\n5678\n", "more than one line"},
      {{"pin", "set", "alice", "--min-length", "6"}, "12345\n", "at least 6"},
      {{"pin", "set", "alice", "--characters", "any"}, "tr0ub4dor\n", nullptr},
      {{"pin", "set", "alice"}, "9876\n", nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.input);
    const ToolRun set = run(row.args, row.input);
    if (row.refusal == nullptr) {
      EXPECT_EQ(set.status, 0) << set.err;
    } else {
      expectError(set, row.refusal);
    }
    // Nothing the tool says holds the PIN.
    const std::string typed = row.input.substr(0, row.input.find('\n'));
    if (!typed.empty()) { EXPECT_EQ(set.err.find(typed), std::string::npos) << set.err; }
  }
  const auto inspected = nlohmann::json::parse(run({"inspect", "alice", "--json"}).out);
  EXPECT_EQ(inspected["pin"], true);
  EXPECT_FALSE(inspected["pin_changed"].is_null());
  ToolRun cleared = run({"pin", "clear", "alice"});
  EXPECT_EQ(cleared.status, 0) << cleared.err;
  const auto listed = nlohmann::json::parse(run({"list", "--json"}).out);
  EXPECT_EQ(listed[0]["pin"], false);
  EXPECT_FALSE(listed[0]["pin_changed"].is_null()) << "when it was cleared";
  // Cleared, the token logs in on its passcode alone, unless PINs are required.
  const std::string passcode = passcodeOf(kSeedHex, kNowStep);
  EXPECT_EQ(run({"verify", "alice", passcode, "--require-pin"}).status, 1);
  EXPECT_EQ(lastReason("alice"), "no PIN set");
  EXPECT_EQ(run({"verify", "alice", passcodeOf(kSeedHex, kNowStep + 1)}).status, 0);
}

}  // namespace
}  // namespace quorvin::test
