// The candidate kernels by tier, and the choice of one for this process: the
// best tier the processor runs, capped by the environment variable
// QUORVIN_CPU_TIER (portable, avx2, shani or avx512). Every kernel computes
// what computeCandidatesPortable computes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "passcode/candidate_batch.h"
#include "primitives/cpu_features.h"

namespace quorvin {

// Tiers from the slowest to the fastest. The SHA-NI tier also needs AVX2,
// which computes its hashed forms.
enum class CpuTier { kPortable, kAvx2, kShaNi, kAvx512 };

inline constexpr int kCpuTierCount = 4;

struct CandidateKernel {
  CpuTier tier;
  const char* name;   // as QUORVIN_CPU_TIER spells the tier
  std::size_t width;  // candidates per call, 1 to kMaxBatchLanes
  // compute fills |batch| for the |count| (1 to width) |counters|, as
  // computeCandidatesPortable does.
  void (*compute)(CandidateBatch& batch, const uint8_t seed[kSeedSize], const int32_t* counters,
                  std::size_t count, bool hashed);
};

// candidateKernelOf returns the kernel of |tier|, which may run only where
// cpuRunsTier says so.
const CandidateKernel& candidateKernelOf(CpuTier tier);

// cpuRunsTier returns true when a processor with |features| runs |tier|.
bool cpuRunsTier(CpuTier tier, const CpuFeatures& features);

// tierCapFrom reads a value of QUORVIN_CPU_TIER: null or empty sets no cap; a
// tier's name caps at that tier; anything else caps at the portable tier, so a
// mistyped value errs on the safe side.
CpuTier tierCapFrom(const char* text);

// bestTier returns the fastest tier up to |cap| that |features| run.
CpuTier bestTier(const CpuFeatures& features, CpuTier cap);

// selectedCandidateKernel returns the kernel for this process, chosen on the
// first call from the processor and QUORVIN_CPU_TIER; safe from any thread.
const CandidateKernel& selectedCandidateKernel();

}  // namespace quorvin
