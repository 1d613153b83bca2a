// The processor probe and the tier cap. The feature words are made up, so the
// decoding is checked for processors and operating systems this machine is
// not: a valgrind that hides SHA-NI and AVX-512, an OS that saves no AVX-512
// state, a processor without leaf 7.
#include "src/primitives/cpu_features.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace quorvin {
namespace {

constexpr uint32_t kLeaf1All = (1u << 9) | (1u << 19) | (1u << 27) | (1u << 28);
constexpr uint32_t kLeaf7All = (1u << 5) | (1u << 16) | (1u << 29) | (1u << 30) | (1u << 31);

std::string describe(const CpuFeatures& f) {
  return std::string(f.ssse3 ? "ssse3 " : "") + (f.sse41 ? "sse4.1 " : "") + (f.avx2 ? "avx2 " : "") +
         (f.sha ? "sha " : "") + (f.avx512 ? "avx512" : "");
}

TEST(CpuFeatures, DecodesWhatProcessorAndOsAllow) {
  struct Row {
    const char* what;
    CpuidWords words;
    CpuFeatures expected;
    CpuTier best;
  };
  const Row rows[] = {
      {"everything", {7, kLeaf1All, kLeaf7All, 0xE7}, {true, true, true, true, true}, CpuTier::kAvx512},
      // valgrind 3.19 on this machine: SHA and AVX-512 hidden, XCR0 = 7.
      {"valgrind", {7, kLeaf1All, kLeaf7All & ~((1u << 16) | (1u << 29) | (1u << 30) | (1u << 31)), 0x7},
       {true, true, true, false, false}, CpuTier::kAvx2},
      {"OS saves no ZMM state", {7, kLeaf1All, kLeaf7All, 0x7}, {true, true, true, true, false},
       CpuTier::kShaNi},
      {"OS saves no AVX state", {7, kLeaf1All, kLeaf7All, 0x3}, {true, true, false, true, false},
       CpuTier::kPortable},
      {"no OSXSAVE", {7, kLeaf1All & ~(1u << 27), kLeaf7All, 0}, {true, true, false, true, false},
       CpuTier::kPortable},
      {"AVX-512 F without BW", {7, kLeaf1All, kLeaf7All & ~(1u << 30), 0xE7},
       {true, true, true, true, false}, CpuTier::kShaNi},
      {"SHA without SSE4.1", {7, kLeaf1All & ~(1u << 19), kLeaf7All & ~(1u << 16), 0x7},
       {true, false, true, false, false}, CpuTier::kAvx2},
      {"no leaf 7", {6, kLeaf1All, kLeaf7All, 0xE7}, {true, true, false, false, false},
       CpuTier::kPortable},
      {"nothing", {0, 0, 0, 0}, {false, false, false, false, false}, CpuTier::kPortable},
  };
  for (const Row& row : rows) {
    const CpuFeatures f = cpuFeaturesFrom(row.words);
    EXPECT_EQ(describe(f), describe(row.expected)) << row.what;
    EXPECT_EQ(bestTier(f), row.best) << row.what;
  }
}

TEST(CpuFeatures, CapsByTierName) {
  struct Row {
    const char* text;
    CpuTier cap;
  };
  const Row rows[] = {{nullptr, CpuTier::kAvx512}, {"", CpuTier::kAvx512},
                      {"portable", CpuTier::kPortable}, {"avx2", CpuTier::kAvx2},
                      {"shani", CpuTier::kShaNi}, {"avx512", CpuTier::kAvx512},
                      // Anything unknown errs on the safe side.
                      {"AVX2", CpuTier::kPortable}, {"avx512 ", CpuTier::kPortable},
                      {"sse2", CpuTier::kPortable}};
  for (const Row& row : rows)
    EXPECT_EQ(tierCapFrom(row.text), row.cap) << (row.text ? row.text : "(unset)");

  const CpuFeatures all{true, true, true, true, true};
  for (int tier = 0; tier < kCpuTierCount; ++tier) {
    const auto cap = static_cast<CpuTier>(tier);
    EXPECT_EQ(bestTier(cpuFeaturesUpTo(all, cap)), cap) << cpuTierName(cap);
    EXPECT_EQ(tierCapFrom(cpuTierName(cap)), cap);
  }
  // A cap above what the processor runs changes nothing.
  const CpuFeatures avx2Only{true, true, true, false, false};
  EXPECT_EQ(bestTier(cpuFeaturesUpTo(avx2Only, CpuTier::kAvx512)), CpuTier::kAvx2);
}

// Run once as it is and once more by ctest with QUORVIN_CPU_TIER=portable:
// what the library uses is this processor's features capped by the variable.
TEST(CpuFeatures, UsableFeaturesFollowTheEnvironment) {
  const char* cap = std::getenv("QUORVIN_CPU_TIER");
  unpinCpuTier();
  const CpuFeatures usable = usableCpuFeatures();
  EXPECT_EQ(describe(usable), describe(cpuFeaturesUpTo(probeCpuFeatures(), tierCapFrom(cap))));
  if (cap != nullptr && std::string(cap) == "portable") {
    EXPECT_EQ(describe(usable), "") << "the capped run must use the portable code only";
  }
}

TEST(CpuFeatures, PinsOnlyTiersTheProcessorRuns) {
  const CpuFeatures probed = probeCpuFeatures();
  for (int tier = 0; tier < kCpuTierCount; ++tier) {
    const auto t = static_cast<CpuTier>(tier);
    EXPECT_EQ(pinCpuTier(t), cpuRunsTier(t, probed)) << cpuTierName(t);
    if (cpuRunsTier(t, probed)) {
      EXPECT_EQ(bestTier(usableCpuFeatures()), t) << cpuTierName(t);
    }
  }
  unpinCpuTier();
  EXPECT_EQ(describe(usableCpuFeatures()),
            describe(cpuFeaturesUpTo(probed, tierCapFrom(std::getenv("QUORVIN_CPU_TIER")))));
}

TEST(CpuFeatures, FirstCallsFromManyThreadsAgree) {
  unpinCpuTier();
  std::vector<std::string> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&seen, i] { seen[i] = describe(usableCpuFeatures()); });
  for (auto& t : threads) t.join();
  for (const auto& s : seen) EXPECT_EQ(s, seen[0]);
}

}  // namespace
}  // namespace quorvin
