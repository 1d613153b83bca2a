#include "src/passcode/candidate_kernel.h"

#if defined(QUORVIN_X86_KERNELS)
#include "src/passcode/kernels/kernels.h"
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

// A vector tier: its double SHA-256 for the codes, its MD5 for the hashed
// forms, and a lone candidate left to computeAlone.
template <void (*kCodes)(uint32_t*, const uint8_t*, const int32_t*, std::size_t),
          void (*kHashes)(uint8_t (*)[16], const uint32_t*, std::size_t)>
void computeWith(CandidateBatch& batch, const uint8_t seed[kSeedSize], const int32_t* counters,
                 std::size_t count, bool hashed) {
  if (count == 1) return computeAlone(batch, seed, counters, hashed);
  kCodes(batch.codes, seed, counters, count);
  if (hashed) kHashes(batch.hashes, batch.codes, count);
}

constexpr CandidateKernel kKernels[kCpuTierCount] = {
    {CpuTier::kPortable, 1, computeCandidatesPortable},
    {CpuTier::kAvx2, kAvx2Width, computeWith<passcodeCodesAvx2, passcodeHashesAvx2>},
    {CpuTier::kShaNi, kShaNiWidth, computeWith<passcodeCodesShaNi, passcodeHashesAvx2>},
    {CpuTier::kAvx512, kAvx512Width, computeWith<passcodeCodesAvx512, passcodeHashesAvx512>},
};

#else

// Without the x86-64 kernels no tier but the portable one is ever usable.
constexpr CandidateKernel kKernels[kCpuTierCount] = {
    {CpuTier::kPortable, 1, computeCandidatesPortable},
    {CpuTier::kAvx2, 1, computeCandidatesPortable},
    {CpuTier::kShaNi, 1, computeCandidatesPortable},
    {CpuTier::kAvx512, 1, computeCandidatesPortable},
};

#endif

}  // namespace

const CandidateKernel& candidateKernelOf(CpuTier tier) { return kKernels[static_cast<int>(tier)]; }

const CandidateKernel& selectedCandidateKernel() {
  return candidateKernelOf(bestTier(usableCpuFeatures()));
}

}  // namespace quorvin
