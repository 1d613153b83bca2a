// The candidate kernels by tier, and the one this process uses: the best tier
// that usableCpuFeatures allows. Every kernel computes exactly what
// computeCandidatesPortable computes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "src/passcode/candidate_batch.h"
#include "src/primitives/cpu_features.h"

namespace quorvin {

struct CandidateKernel {
  CpuTier tier;       // named by cpuTierName
  std::size_t width;  // candidates per call, 1 to kMaxBatchLanes
  // compute fills |batch| for the |count| (1 to width) |counters|, as
  // computeCandidatesPortable does.
  void (*compute)(CandidateBatch& batch, const uint8_t seed[kSeedSize], const int32_t* counters,
                  std::size_t count, bool hashed);
};

// candidateKernelOf returns the kernel of |tier|, which may run only where
// cpuRunsTier says so.
const CandidateKernel& candidateKernelOf(CpuTier tier);

// selectedCandidateKernel returns the kernel of the best tier that
// usableCpuFeatures allows; safe from any thread.
const CandidateKernel& selectedCandidateKernel();

}  // namespace quorvin
