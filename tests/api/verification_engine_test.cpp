// The verification engine through the export frame, with a fixed clock and key.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

#include "src/api/verification_engine.h"
#include "src/api/verification_frame.h"
#include "quorvin.h"
#include "src/record/record_envelope.h"
#include "test_support.h"

namespace quorvin {
namespace {

const RecordKey kKey = test::keyFromHex("101BF85BEB36A622B55654C05667A8FE");
constexpr int64_t kStart = 1797000030;  // half a minute into time step 29950000
constexpr int64_t kMinute = 60;

// A token whose record text is replaced after every accept or reject, as a
// server stores it.
class Token {
 public:
  explicit Token(TokenRecord initial = {}, uint8_t salt = 5) : plaintext_(test::patternedPlaintext(salt)) {
    TokenRecord fields = readTokenRecord(plaintext_.bytes);
    fields.drift = initial.drift;
    fields.lastMatchTime = initial.lastMatchTime;
    fields.acceptCount = initial.acceptCount;
    fields.lastAcceptTime = initial.lastAcceptTime;
    fields.rejectCount = initial.rejectCount;
    fields.lastRejectTime = initial.lastRejectTime;
    text_ = test::sealFor(kKey, kStart, plaintext_, fields);
    writeTokenRecord(fields, plaintext_.bytes);
  }

  // The passcode the token shows at |clock| when it runs |ahead| minutes fast.
  std::string shows(int64_t clock, int32_t ahead) const {
    return test::passcodeAt(plaintext_, static_cast<int32_t>(clock / 60) + ahead);
  }

  int verify(int64_t clock, ExportKind kind, const std::string& passcode, int hashed = 0, int window = 0) {
    char out[kRecordTextSize + 64];
    std::memset(out, 0x7E, sizeof out);
    const int result = verifyCall(kind, text_.c_str(), passcode.c_str(), out, kRecordTextSize + 32, hashed,
                                  window, &kKey, fixedClock(&clock));
    for (std::size_t i = kRecordTextSize + 32; i < sizeof out; ++i) EXPECT_EQ(out[i], 0x7E) << "overrun";
    if (result > 0) {
      EXPECT_EQ(std::strlen(out), kRecordTextLength);
      for (std::size_t i = kRecordTextLength; i < kRecordTextSize + 32; ++i) EXPECT_EQ(out[i], 0);
      text_ = out;
      checkPassThrough();
    } else {
      for (std::size_t i = 0; i < kRecordTextSize + 32; ++i) EXPECT_EQ(out[i], 0);
    }
    return result;
  }

  TokenRecord fields() const { return test::openFor(kKey, text_); }
  const std::string& text() const { return text_; }

 private:
  // Every byte but the six usage fields comes back as it was issued.
  void checkPassThrough() const {
    test::Plaintext now;
    test::openFor(kKey, text_, &now);
    for (std::size_t i = 0; i < kRecordPlaintextSize; ++i) {
      if (i >= static_cast<std::size_t>(field::kDrift) && i < static_cast<std::size_t>(field::kOpaque126)) continue;
      ASSERT_EQ(now.bytes[i], plaintext_.bytes[i]) << "byte " << i << " changed";
    }
  }

  test::Plaintext plaintext_;
  std::string text_;
};

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

enum class Form { kPlain, kHashed, kHashedUpper, kHashedSent, kPlainWithSpace, kSevenDigits };

// One token's life, each row run on the record text the previous row left.
// "ahead" is how many minutes the token's clock runs ahead of the server's.
struct LifeStep {
  const char* what;
  int64_t clock;
  ExportKind kind;
  int window;
  int32_t ahead;
  Form form;
  int expected;
  int32_t drift;
  uint64_t accepts, rejects;
};

TEST(VerificationEngine, TokenLife) {
  const ExportKind athn = ExportKind::kLogin, sync = ExportKind::kResync;
  const int64_t t = kStart;
  const LifeStep steps[] = {
      {"first login anywhere in the window", t, athn, 0, 37, Form::kPlain, 1000, 37, 1, 0},
      {"replay within the minute", t, athn, 0, 37, Form::kPlain, 1008, 37, 1, 1},
      {"the token's previous minute", t, athn, 0, 36, Form::kPlain, 1008, 37, 1, 2},
      {"next minute, same drift", t + kMinute, athn, 0, 37, Form::kPlain, 1000, 37, 2, 2},
      {"token runs three minutes further ahead", t + 2 * kMinute, athn, 0, 40, Form::kPlain, 1000, 40, 3, 2},
      {"far from the drift: not a login", t + 3 * kMinute, athn, 0, 540, Form::kPlain, 1008, 40, 3, 3},
      {"far from the drift: resynchronised", t + 3 * kMinute, sync, 0, 540, Form::kPlain, 2000, 540, 4, 3},
      {"hashed passcode", t + 4 * kMinute, athn, 0, 540, Form::kHashed, 1000, 540, 5, 3},
      {"hashed in upper case", t + 5 * kMinute, athn, 0, 540, Form::kHashedUpper, 1008, 540, 5, 4},
      {"plain digits when hashed is set", t + 5 * kMinute, athn, 0, 540, Form::kHashedSent, 1008, 540, 5, 5},
      {"eight digits and a space", t + 5 * kMinute, athn, 0, 540, Form::kPlainWithSpace, 1008, 540, 5, 6},
      {"seven digits", t + 5 * kMinute, athn, 0, 540, Form::kSevenDigits, 1008, 540, 5, 7},
      {"negative window tries offset 0 alone", t + 5 * kMinute, athn, -5, 540, Form::kPlain, 1008, 540, 5, 8},
      {"oversized login window is 60", t + 5 * kMinute, athn, 1000, 601, Form::kPlain, 1008, 540, 5, 9},
      {"oversized resync window is 1440", t + 5 * kMinute, sync, 5000, 601, Form::kPlain, 2000, 601, 6, 9},
      {"resync edge: drift - 1440", t + 6 * kMinute, sync, 0, 601 - 1440, Form::kPlain, 2008, 601, 6, 10},
      {"resync edge: drift + 1440", t + 6 * kMinute, sync, 0, 601 + 1440,
       Form::kPlain, 2000, 2041, 7, 10},
      {"negative window: current minute is rejected by the replay rule", t + 7 * kMinute, athn, -1, 0,
       Form::kPlain, 1008, 2041, 7, 11},
  };
  Token token;
  int64_t lastMatch = 0, lastReject = 0;
  for (const LifeStep& step : steps) {
    SCOPED_TRACE(step.what);
    std::string passcode = token.shows(step.clock, step.ahead);
    int hashed = 0;
    switch (step.form) {
      case Form::kPlain: break;
      case Form::kHashed: passcode = test::hashedOf(passcode); hashed = 1; break;
      case Form::kHashedUpper: passcode = upper(test::hashedOf(passcode)); hashed = 1; break;
      case Form::kHashedSent: hashed = 1; break;
      case Form::kPlainWithSpace: passcode += " "; break;
      case Form::kSevenDigits: passcode.pop_back(); break;
    }
    ASSERT_EQ(token.verify(step.clock, step.kind, passcode, hashed, step.window), step.expected);
    (step.expected % 1000 == 0 ? lastMatch : lastReject) = step.clock;
    const TokenRecord r = token.fields();
    EXPECT_EQ(r.drift, step.drift);
    EXPECT_EQ(r.acceptCount, step.accepts);
    EXPECT_EQ(r.rejectCount, step.rejects);
    EXPECT_EQ(r.lastMatchTime, lastMatch);
    EXPECT_EQ(r.lastAcceptTime, lastMatch);
    EXPECT_EQ(r.lastRejectTime, lastReject);
  }
}

TEST(VerificationEngine, NextMinuteThenTheSamePasscodeAtOffsetZero) {
  Token token;
  const std::string next = token.shows(kStart, 1);
  ASSERT_EQ(token.verify(kStart, ExportKind::kLogin, next), 1000);
  EXPECT_EQ(token.fields().drift, 1);
  // A minute later the same passcode is that of offset 0: found first, refused.
  ASSERT_EQ(token.verify(kStart + kMinute, ExportKind::kLogin, next), 1008);
  EXPECT_EQ(token.fields().drift, 1);
}

TEST(VerificationEngine, OffsetZeroAgainstAStoredDrift) {
  TokenRecord initial{};
  initial.drift = 5;
  const int64_t lastStep = kStart / 60 - 6;
  initial.lastMatchTime = lastStep * 60;
  {
    // Current step = last step + 6 > last step + 5: accepted, drift becomes 0.
    Token token(initial);
    ASSERT_EQ(token.verify(kStart, ExportKind::kLogin, token.shows(kStart, 0)), 1000);
    EXPECT_EQ(token.fields().drift, 0);
  }
  {
    initial.lastMatchTime = (lastStep + 1) * 60;  // current step = last step + 5
    Token token(initial);
    ASSERT_EQ(token.verify(kStart, ExportKind::kLogin, token.shows(kStart, 0)), 1008);
    EXPECT_EQ(token.fields().drift, 5);
  }
}

TEST(VerificationEngine, WindowAroundAFarDrift) {
  TokenRecord initial{};
  initial.drift = 100;
  struct Row {
    int32_t ahead;
    int expected;
  };
  for (const Row& row : {Row{0, 1000}, Row{40, 1000}, Row{100, 1000}, Row{160, 1000}, Row{20, 1008},
                         Row{39, 1008}, Row{161, 1008}}) {
    Token token(initial);
    EXPECT_EQ(token.verify(kStart, ExportKind::kLogin, token.shows(kStart, row.ahead), 0, 60), row.expected)
        << "ahead " << row.ahead;
  }
}

TEST(VerificationEngine, CountersWrapAtTheirLargestValue) {
  TokenRecord initial{};
  initial.acceptCount = UINT64_MAX;
  initial.rejectCount = UINT64_MAX;
  Token token(initial);
  ASSERT_EQ(token.verify(kStart, ExportKind::kLogin, token.shows(kStart, 0)), 1000);
  EXPECT_EQ(token.fields().acceptCount, 0u);
  ASSERT_EQ(token.verify(kStart, ExportKind::kLogin, token.shows(kStart, 0)), 1008);
  EXPECT_EQ(token.fields().rejectCount, 0u);
}

TEST(VerificationEngine, NegativeCountersMatchNothing) {
  // A drift far below minus the time step puts the whole window at negative
  // counters; none of them has a passcode, not even the hashed empty text.
  TokenRecord initial{};
  initial.drift = INT32_MIN + 10;
  Token token(initial);
  for (const std::string& passcode : {std::string("00000000"), test::passcodeAt(test::patternedPlaintext(5), -1)}) {
    EXPECT_EQ(token.verify(kStart, ExportKind::kResync, passcode), 2008);
  }
  EXPECT_EQ(token.verify(kStart, ExportKind::kResync, test::hashedOf(""), 1), 2008);
  EXPECT_EQ(token.fields().acceptCount, 0u);
}

TEST(VerificationEngine, TheYear2038) {
  // A 64-bit clock past 2^31 seconds: time steps still fit, time fields hold
  // the full reading.
  for (int64_t clock : {int64_t{1} << 31, (int64_t{1} << 32) + 60}) {
    TokenRecord initial{};
    initial.lastMatchTime = kStart;
    Token token(initial);
    ASSERT_EQ(token.verify(clock, ExportKind::kLogin, token.shows(clock, 0)), 1000) << clock;
    EXPECT_EQ(token.fields().lastMatchTime, clock);
    EXPECT_EQ(token.verify(clock, ExportKind::kLogin, token.shows(clock, 0)), 1008);
  }
}

}  // namespace
}  // namespace quorvin
