// The search of a window, computed a kernel's width at a time.
//
// A fake kernel shows what the real ones cannot: which counters are computed
// in which order and batch, and which offset wins when one passcode text sits
// at two offsets (with real passcodes that takes a search for a collision).
// Its codes are planted per counter; every other counter gets a value no
// submitted passcode can have. The real kernels of every tier this processor
// runs then find passcodes planted with the generator at the first, middle
// and last positions of a window.
#include "src/api/window_search.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "src/passcode/passcode_generator.h"
#include "src/primitives/hex.h"
#include "test_support.h"

namespace quorvin {
namespace {

constexpr uint32_t kNoCode = 0xFFFFFFFF;  // no 8-digit text has this value
constexpr uint32_t kPlanted = 12345678;
constexpr int32_t kTimeStep = 29950000;

// What the fake kernel was asked, batch by batch, and what it answers.
struct FakeKernelLog {
  std::vector<std::vector<int32_t>> batches;
  std::map<int32_t, uint32_t> planted;  // counter -> code
};
FakeKernelLog fakeLog;

void fakeCompute(CandidateBatch& batch, const uint8_t*, const int32_t* counters, std::size_t count,
                 bool hashed) {
  fakeLog.batches.emplace_back(counters, counters + count);
  for (std::size_t lane = 0; lane < count; ++lane) {
    const auto it = fakeLog.planted.find(counters[lane]);
    batch.codes[lane] = it == fakeLog.planted.end() ? kNoCode : it->second;
    // The hashed form of a planted code is the code's bytes, repeated.
    for (int i = 0; i < 4; ++i) std::memcpy(batch.hashes[lane] + 4 * i, &batch.codes[lane], 4);
    if (!hashed) std::memset(batch.hashes[lane], 0, 16);
  }
}

SubmittedPasscode plantedSubmission(bool hashed) {
  SubmittedPasscode s{};
  s.wellFormed = true;
  s.code = kPlanted;
  if (hashed)
    for (int i = 0; i < 4; ++i) std::memcpy(s.hash + 4 * i, &kPlanted, 4);
  return s;
}

class FakeKernelSearch : public ::testing::TestWithParam<std::size_t> {
 protected:
  void SetUp() override { fakeLog = FakeKernelLog{}; }

  WindowMatch search(int32_t drift, int32_t window, bool hashed = false, int32_t timeStep = kTimeStep) {
    const CandidateKernel kernel{CpuTier::kPortable, GetParam(), fakeCompute};
    const uint8_t seed[kSeedSize] = {};
    CandidateBatch batch;
    return searchWindow(kernel, seed, plantedSubmission(hashed), hashed, timeStep, drift, window,
                        batch);
  }

  std::vector<int32_t> computedOffsets(int32_t timeStep = kTimeStep) const {
    std::vector<int32_t> offsets;
    for (const auto& b : fakeLog.batches)
      for (const int32_t counter : b) offsets.push_back(counter - timeStep);
    return offsets;
  }
};

// Widths either side of the batch boundaries that matter: one candidate at a
// time, a width that splits rings, and the widest kernel.
INSTANTIATE_TEST_SUITE_P(Widths, FakeKernelSearch, ::testing::Values(1, 3, 8, 32));

TEST(SearchOrder, OffsetsAndTheirCount) {
  // Window 1: 0, drift, drift, drift - 1, drift + 1.
  const int32_t expected[] = {0, 7, 7, 6, 8, 5, 9};
  ASSERT_EQ(searchOffsetCount(1), 5);
  ASSERT_EQ(searchOffsetCount(-3), 1);
  ASSERT_EQ(searchOffsetCount(60), 123);
  ASSERT_EQ(searchOffsetCount(1440), 2883);
  for (int32_t i = 0; i < 7; ++i) EXPECT_EQ(searchOffsetAt(i, 7), expected[i]) << i;
  // Offsets wrap in 32 bits.
  EXPECT_EQ(searchOffsetAt(4, INT32_MAX), INT32_MIN);
}

TEST_P(FakeKernelSearch, ComputesEachOffsetOnceInSearchOrder) {
  // Drift 1, window 2: the order is 0, 1, 1, 0, 2, -1, 3; the repeated drift
  // and offset 0 inside the rings are not computed again.
  EXPECT_FALSE(search(1, 2).found);
  EXPECT_EQ(computedOffsets(), (std::vector<int32_t>{0, 1, 2, -1, 3}));
  ASSERT_FALSE(fakeLog.batches.empty());
  EXPECT_EQ(fakeLog.batches[0].size(), 1u) << "offset 0 goes alone";
  for (std::size_t i = 1; i < fakeLog.batches.size(); ++i)
    EXPECT_LE(fakeLog.batches[i].size(), GetParam());
}

TEST_P(FakeKernelSearch, WholeWindowComputedOnceOnReject) {
  fakeLog = FakeKernelLog{};
  EXPECT_FALSE(search(7, 60).found);
  std::vector<int32_t> expected{0, 7};
  for (int32_t k = 1; k <= 60; ++k) {
    expected.push_back(7 - k);
    if (7 - k == 0) expected.pop_back();
    expected.push_back(7 + k);
  }
  EXPECT_EQ(computedOffsets(), expected);
}

TEST_P(FakeKernelSearch, NegativeCountersAreNotComputed) {
  // Time step 3, drift -10, window 5: counters -12..-2 have no passcode.
  fakeLog.planted[-7 + 3] = kPlanted;
  EXPECT_FALSE(search(-10, 5, false, 3).found);
  for (const int32_t offset : computedOffsets(3)) EXPECT_GE(offset + 3, 0);
}

// Planted once at the first, a middle and the last position of a window of
// 60 around drift 5, in both forms.
TEST_P(FakeKernelSearch, FindsTheOffsetWherePlanted) {
  struct Row {
    const char* where;
    int32_t offset;
  };
  const Row rows[] = {{"offset 0", 0},          {"drift", 5},          {"drift - 1", 4},
                      {"middle, below", 5 - 30}, {"middle, above", 5 + 31}, {"last but one", 5 - 60},
                      {"last", 5 + 60}};
  for (const bool hashed : {false, true}) {
    for (const Row& row : rows) {
      fakeLog = FakeKernelLog{};
      fakeLog.planted[kTimeStep + row.offset] = kPlanted;
      const WindowMatch m = search(5, 60, hashed);
      EXPECT_TRUE(m.found) << row.where << (hashed ? " hashed" : " plain");
      EXPECT_EQ(m.offset, row.offset) << row.where << (hashed ? " hashed" : " plain");
    }
  }
}

// One passcode text at two offsets: the one earlier in the search order wins,
// whether the two share a batch, a ring, or neither.
TEST_P(FakeKernelSearch, EarlierInSearchOrderWinsOverLater) {
  struct Row {
    const char* what;
    int32_t earlier, later;
  };
  const Row rows[] = {
      {"offset 0 before the drift", 0, 5},
      {"offset 0 before a later ring", 0, 5 + 17},
      {"drift - k before drift + k", 5 - 3, 5 + 3},
      {"ring k before ring k + 1", 5 + 3, 5 - 4},
      {"adjacent positions of two rings", 5 + 20, 5 - 21},
      {"first ring before the last", 5 + 1, 5 - 60},
      {"far apart", 5 - 2, 5 + 59},
  };
  for (const Row& row : rows) {
    fakeLog = FakeKernelLog{};
    fakeLog.planted[kTimeStep + row.earlier] = kPlanted;
    fakeLog.planted[kTimeStep + row.later] = kPlanted;
    const WindowMatch m = search(5, 60);
    EXPECT_TRUE(m.found) << row.what;
    EXPECT_EQ(m.offset, row.earlier) << row.what;
  }
}

TEST_P(FakeKernelSearch, NegativeWindowTriesOffsetZeroAlone) {
  fakeLog.planted[kTimeStep + 5] = kPlanted;
  EXPECT_FALSE(search(5, -1).found);
  EXPECT_EQ(computedOffsets(), std::vector<int32_t>{0});
}

TEST(ParseSubmittedPasscode, OnlyWellFormedTextsCanMatch) {
  struct Row {
    const char* text;
    bool hashed;
    bool wellFormed;
  };
  const Row rows[] = {
      {"00000000", false, true},
      {"99999999", false, true},
      {"1234567", false, false},
      {"123456789", false, false},
      {"1234567a", false, false},
      {"12345678 ", false, false},
      {"", false, false},
      {"0123456789abcdef0123456789abcdef", true, true},
      {"0123456789ABCDEF0123456789abcdef", true, false},
      {"0123456789abcdef0123456789abcde", true, false},
      {"0123456789abcdef0123456789abcdef0", true, false},
      {"0123456789abcdeg0123456789abcdef", true, false},
      {"12345678", true, false},
  };
  for (const Row& row : rows) {
    const SubmittedPasscode s = parseSubmittedPasscode(row.text, row.hashed);
    EXPECT_EQ(s.wellFormed, row.wellFormed) << '"' << row.text << '"' << (row.hashed ? " hashed" : "");
  }
  EXPECT_EQ(parseSubmittedPasscode("04050607", false).code, 4050607u);
  EXPECT_EQ(test::toHex(parseSubmittedPasscode("00ff10a0000000000000000000000000", true).hash, 4),
            "00FF10A0");
}

// The real kernels: passcodes from the generator, planted by choosing the
// submitted text. Which offset a text matches first is fixed by the seed; with
// these seeds no text of the positions tried occurs earlier in the window.
class RealKernelSearch : public test::RunnableTierTest {};

TEST_P(RealKernelSearch, FindsPasscodesAtFirstMiddleAndLastPositions) {
  const CandidateKernel& kernel = candidateKernelOf(GetParam());
  const test::Plaintext plaintext = test::patternedPlaintext(41);
  const uint8_t* seed = plaintext.bytes + kSeedOffset;
  struct Row {
    int32_t drift, window, position;
  };
  const Row rows[] = {
      {0, 60, 0},      {-3, 60, 1},     {-3, 60, 4},   {12, 60, 61},   {12, 60, 62},
      {12, 60, 121},   {12, 60, 122},   {-700, 1440, 1441}, {-700, 1440, 2882},
  };
  for (const bool hashed : {false, true}) {
    for (const Row& row : rows) {
      const int32_t offset = searchOffsetAt(row.position, row.drift);
      std::string text = test::passcodeAt(plaintext, kTimeStep + offset);
      if (hashed) text = test::hashedOf(text);
      CandidateBatch batch;
      const WindowMatch m = searchWindow(kernel, seed, parseSubmittedPasscode(text.c_str(), hashed),
                                         hashed, kTimeStep, row.drift, row.window, batch);
      EXPECT_TRUE(m.found) << cpuTierName(kernel.tier) << " position " << row.position;
      EXPECT_EQ(m.offset, offset) << cpuTierName(kernel.tier) << " position " << row.position;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(AllTiers, RealKernelSearch, ::testing::ValuesIn(test::kAllTiers), test::tierTestName);

}  // namespace
}  // namespace quorvin
