// The clock past the limits of 32 bits: signed (January 2038) and unsigned
// (February 2106), for a token last accepted before 2038; and counters below
// zero, which no passcode may ever match.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "src/api/verification_frame.h"
#include "src/passcode/candidate_batch.h"
#include "src/passcode/passcode_generator.h"
#include "src/primitives/base64.h"
#include "src/primitives/bigendian.h"
#include "quorvin.h"
#include "src/record/record_envelope.h"
#include "test_support.h"

namespace quorvin {
namespace {

using test::Plaintext;

constexpr char kKeyHex[] = "8E1FD6A3C09B4275E8D31A6F0C57B9E4";
constexpr int64_t k2To31 = int64_t{1} << 31;
constexpr int64_t k2To32 = int64_t{1} << 32;
// The token's last acceptance, two minutes before the signed limit.
constexpr int64_t kLastAccepted = k2To31 - 121;

struct Call {
  int result;
  std::string text;
};

Call verify(ExportKind kind, const std::string& text, const std::string& passcode, bool hashed,
            int window, int64_t clock) {
  const RecordKey key = test::keyFromHex(kKeyHex);
  char out[kRecordTextSize];
  const int result = verifyCall(kind, text.c_str(), passcode.c_str(), out, sizeof out, hashed ? 1 : 0,
                                window, &key, fixedClock(&clock));
  return Call{result, result > 0 ? std::string(out) : std::string()};
}

Plaintext plaintextWith(uint8_t salt, int32_t drift, int64_t lastMatchTime) {
  Plaintext p = test::patternedPlaintext(salt);
  putU32BE(p.bytes + field::kDrift, static_cast<uint32_t>(drift));
  putU64BE(p.bytes + field::kLastMatchTime, static_cast<uint64_t>(lastMatchTime));
  putU64BE(p.bytes + field::kAcceptCount, 12);
  putU64BE(p.bytes + field::kRejectCount, 3);
  return p;
}

std::string sealed(const Plaintext& p, int64_t clock) {
  return test::sealFor(test::keyFromHex(kKeyHex), clock, p, readTokenRecord(p.bytes));
}

// The passcode text a careless engine would give a counter: its 32 bits taken
// as unsigned, as for any other counter.
std::string rawPasscode(const Plaintext& p, int32_t counter, bool hashed) {
  CandidateBatch batch;
  computeCandidatesPortable(batch, p.bytes + kSeedOffset, &counter, 1, false);
  char text[kCandidateBufferSize] = {};
  formatPasscode(text, batch.codes[0]);
  return hashed ? test::hashedOf(text) : std::string(text);
}

uint32_t ivValueFor(int64_t clock) {
  const auto low = static_cast<uint32_t>(static_cast<uint64_t>(clock));
  return ((low * 214013u + 2531011u) >> 16) & 0x7FFFu;
}

struct ClockRow {
  const char* name;
  int64_t clock;
};

// The six readings around the two limits.
constexpr ClockRow kClockRows[] = {
    {"2^31 - 61", k2To31 - 61}, {"2^31 - 1", k2To31 - 1},  {"2^31", k2To31},
    {"2^31 + 59", k2To31 + 59}, {"2^32 - 1", k2To32 - 1},  {"2^32 + 60", k2To32 + 60},
};

struct Way {
  ExportKind kind;
  bool hashed;
  int acceptCode;
  int rejectCode;
};

constexpr Way kWays[] = {
    {ExportKind::kLogin, false, QUORVIN_ATHN_ACCEPTED, QUORVIN_ATHN_REJECTED},
    {ExportKind::kLogin, true, QUORVIN_ATHN_ACCEPTED, QUORVIN_ATHN_REJECTED},
    {ExportKind::kResync, false, QUORVIN_SYNC_ACCEPTED, QUORVIN_SYNC_REJECTED},
    {ExportKind::kResync, true, QUORVIN_SYNC_ACCEPTED, QUORVIN_SYNC_REJECTED},
};

TEST(TimeLimits, RightPasscodeAcceptedOnceAndTimesHoldTheFullReading) {
  for (const ClockRow& row : kClockRows) {
    for (const Way& way : kWays) {
      SCOPED_TRACE(std::string("clock ") + row.name + (way.kind == ExportKind::kLogin ? " athn" : " sync") +
                   (way.hashed ? " hashed" : " plain"));
      const Plaintext before = plaintextWith(41, 0, kLastAccepted);
      const auto timeStep = static_cast<int32_t>(row.clock / 60);
      const std::string passcode = way.hashed ? test::hashedOf(test::passcodeAt(before, timeStep))
                                              : test::passcodeAt(before, timeStep);

      const Call first = verify(way.kind, sealed(before, kLastAccepted), passcode, way.hashed, 0, row.clock);
      ASSERT_EQ(first.result, way.acceptCode);
      Plaintext accepted;
      const TokenRecord afterAccept = test::openFor(test::keyFromHex(kKeyHex), first.text, &accepted);
      EXPECT_EQ(afterAccept.lastMatchTime, row.clock);
      EXPECT_EQ(afterAccept.lastAcceptTime, row.clock);
      EXPECT_EQ(afterAccept.drift, 0);
      EXPECT_EQ(afterAccept.acceptCount, 13u);
      // The stored bytes are the 64-bit reading, not a wrapped 32-bit one.
      EXPECT_EQ(getU64BE(accepted.bytes, field::kLastMatchTime), static_cast<uint64_t>(row.clock));
      EXPECT_EQ(getU64BE(accepted.bytes, field::kLastAcceptTime), static_cast<uint64_t>(row.clock));
      // The IV takes the reading's low 32 bits.
      uint8_t sealedBytes[kRecordDecodeBufferSize] = {};
      base64Decode(first.text.c_str(), static_cast<int32_t>(kRecordTextLength), sealedBytes);
      EXPECT_EQ(getU32BE(sealedBytes, 0), ivValueFor(row.clock));

      const Call replay = verify(way.kind, first.text, passcode, way.hashed, 0, row.clock);
      ASSERT_EQ(replay.result, way.rejectCode);
      Plaintext rejected;
      const TokenRecord afterReplay = test::openFor(test::keyFromHex(kKeyHex), replay.text, &rejected);
      EXPECT_EQ(afterReplay.lastRejectTime, row.clock);
      EXPECT_EQ(getU64BE(rejected.bytes, field::kLastRejectTime), static_cast<uint64_t>(row.clock));
      EXPECT_EQ(afterReplay.rejectCount, 4u);
      EXPECT_EQ(afterReplay.acceptCount, 13u);
      EXPECT_EQ(afterReplay.lastMatchTime, row.clock);
    }
  }
}

// The counters that the window of |drift| reaches at |timeStep|, those of the
// whole search order.
std::set<int32_t> countersInReach(int32_t timeStep, int32_t drift, int32_t window) {
  std::set<int32_t> counters{timeStep};
  for (int32_t k = 0; k <= window; ++k) {
    counters.insert(static_cast<int32_t>(static_cast<uint32_t>(timeStep) + static_cast<uint32_t>(drift) -
                                         static_cast<uint32_t>(k)));
    counters.insert(static_cast<int32_t>(static_cast<uint32_t>(timeStep) + static_cast<uint32_t>(drift) +
                                         static_cast<uint32_t>(k)));
  }
  return counters;
}

struct DriftRow {
  const char* name;
  int32_t driftFromMinusStep;  // drift = -timeStep + this
  ExportKind kind;
  int32_t window;
  int acceptCode;
  int rejectCode;
  int32_t sampleEvery;  // try every n-th negative counter, and the extremes
};

// Drifts so negative that drift - window lies below minus the time step.
constexpr DriftRow kDriftRows[] = {
    {"athn, 5 steps above zero", 5, ExportKind::kLogin, 60, QUORVIN_ATHN_ACCEPTED, QUORVIN_ATHN_REJECTED, 1},
    {"athn, at zero", 0, ExportKind::kLogin, 60, QUORVIN_ATHN_ACCEPTED, QUORVIN_ATHN_REJECTED, 1},
    {"sync, 700 steps above zero", 700, ExportKind::kResync, 1440, QUORVIN_SYNC_ACCEPTED,
     QUORVIN_SYNC_REJECTED, 97},
};

TEST(TimeLimits, NoNegativeCounterEverMatches) {
  for (const ClockRow& row : kClockRows) {
    for (const DriftRow& drift : kDriftRows) {
      for (const bool hashed : {false, true}) {
        SCOPED_TRACE(std::string("clock ") + row.name + ", " + drift.name + (hashed ? ", hashed" : ", plain"));
        const auto timeStep = static_cast<int32_t>(row.clock / 60);
        const int32_t storedDrift = -timeStep + drift.driftFromMinusStep;
        // A token never accepted, so the replay rule passes every counter >= 0.
        const Plaintext p = plaintextWith(77, storedDrift, 0);
        const std::string text = sealed(p, kLastAccepted);

        std::set<std::string> reachable;
        for (const int32_t counter : countersInReach(timeStep, storedDrift, drift.window))
          if (counter >= 0) reachable.insert(rawPasscode(p, counter, hashed));

        // The lowest counter the search reaches is zero: its passcode is
        // accepted, so the search does go that far down.
        const Call zero = verify(drift.kind, text, rawPasscode(p, 0, hashed), hashed, drift.window, row.clock);
        EXPECT_EQ(zero.result, drift.acceptCode);

        const int32_t lowest = drift.driftFromMinusStep - drift.window;
        int tried = 0;
        for (int32_t counter = -1; counter >= lowest; --counter) {
          if (counter != -1 && counter != lowest && -counter % drift.sampleEvery != 0) continue;
          const std::string passcode = rawPasscode(p, counter, hashed);
          if (reachable.count(passcode) != 0) continue;  // shared with a real candidate
          const Call call = verify(drift.kind, text, passcode, hashed, drift.window, row.clock);
          EXPECT_EQ(call.result, drift.rejectCode) << "counter " << counter;
          ++tried;
        }
        EXPECT_GT(tried, 0);
      }
    }
  }
}

// A drift that wraps the counter around 32 bits: every ring holds negative
// counters only, and only the current time step can match.
TEST(TimeLimits, DriftAtTheLowestValueMatchesOnlyTheCurrentStep) {
  for (const ClockRow& row : kClockRows) {
    SCOPED_TRACE(std::string("clock ") + row.name);
    const auto timeStep = static_cast<int32_t>(row.clock / 60);
    const Plaintext p = plaintextWith(90, INT32_MIN, 0);
    const std::string text = sealed(p, kLastAccepted);
    for (const int32_t k : {0, 1, 30, 60}) {
      for (const int32_t sign : {-1, 1}) {
        const auto counter = static_cast<int32_t>(static_cast<uint32_t>(timeStep) +
                                                  static_cast<uint32_t>(INT32_MIN) +
                                                  static_cast<uint32_t>(sign * k));
        ASSERT_LT(counter, 0);
        EXPECT_EQ(verify(ExportKind::kLogin, text, rawPasscode(p, counter, false), false, 60, row.clock).result,
                  QUORVIN_ATHN_REJECTED)
            << "k " << sign * k;
      }
    }
    // Old position INT32_MIN, far below: the current step is accepted.
    EXPECT_EQ(verify(ExportKind::kLogin, text, test::passcodeAt(p, timeStep), false, 60, row.clock).result,
              QUORVIN_ATHN_ACCEPTED);
  }
}

}  // namespace
}  // namespace quorvin
