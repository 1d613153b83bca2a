#include "passcode/candidate_kernel.h"

#if defined(QUORVIN_X86_KERNELS)
#include "passcode/kernels/kernels.h"
#endif

namespace quorvin {

namespace {

#if defined(QUORVIN_X86_KERNELS)

// A single candidate (offset 0, tried before any batch) would waste the other
// lanes of a vector kernel: one SHA-NI stream or the portable code is faster.
void computeAlone(CandidateBatch& batch, const uint8_t seed[kSeedSize], const int32_t* counter,
                  bool hashed) {
  if (!usableCpuFeatures().sha) {
    computeCandidatesPortable(batch, seed, counter, 1, hashed);
    return;
  }
  passcodeCodesShaNi(batch.codes, seed, counter, 1);
  if (hashed) hashCandidatesPortable(batch, 1);
}

void computeAvx512(CandidateBatch& batch, const uint8_t seed[kSeedSize], const int32_t* counters,
                   std::size_t count, bool hashed) {
  if (count == 1) return computeAlone(batch, seed, counters, hashed);
  passcodeCodesAvx512(batch.codes, seed, counters, count);
  if (hashed) passcodeHashesAvx512(batch.hashes, batch.codes, count);
}

void computeShaNi(CandidateBatch& batch, const uint8_t seed[kSeedSize], const int32_t* counters,
                  std::size_t count, bool hashed) {
  if (count == 1) return computeAlone(batch, seed, counters, hashed);
  passcodeCodesShaNi(batch.codes, seed, counters, count);
  if (hashed) passcodeHashesAvx2(batch.hashes, batch.codes, count);
}

void computeAvx2(CandidateBatch& batch, const uint8_t seed[kSeedSize], const int32_t* counters,
                 std::size_t count, bool hashed) {
  if (count == 1) return computeAlone(batch, seed, counters, hashed);
  passcodeCodesAvx2(batch.codes, seed, counters, count);
  if (hashed) passcodeHashesAvx2(batch.hashes, batch.codes, count);
}

constexpr CandidateKernel kKernels[kCpuTierCount] = {
    {CpuTier::kPortable, "portable", 1, computeCandidatesPortable},
    {CpuTier::kAvx2, "avx2", kAvx2Width, computeAvx2},
    {CpuTier::kShaNi, "shani", kShaNiWidth, computeShaNi},
    {CpuTier::kAvx512, "avx512", kAvx512Width, computeAvx512},
};

#else

// Without the x86-64 kernels no tier but the portable one is ever usable.
constexpr CandidateKernel kKernels[kCpuTierCount] = {
    {CpuTier::kPortable, "portable", 1, computeCandidatesPortable},
    {CpuTier::kAvx2, "avx2", 1, computeCandidatesPortable},
    {CpuTier::kShaNi, "shani", 1, computeCandidatesPortable},
    {CpuTier::kAvx512, "avx512", 1, computeCandidatesPortable},
};

#endif

}  // namespace

const CandidateKernel& candidateKernelOf(CpuTier tier) { return kKernels[static_cast<int>(tier)]; }

const CandidateKernel& selectedCandidateKernel() {
  return candidateKernelOf(bestTier(usableCpuFeatures()));
}

}  // namespace quorvin
