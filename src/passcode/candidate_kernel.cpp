#include "passcode/candidate_kernel.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#if defined(QUORVIN_X86_KERNELS)
#include "passcode/kernels/kernels.h"
#endif

namespace quorvin {

namespace {

#if defined(QUORVIN_X86_KERNELS)

void computeAvx512(CandidateBatch& batch, const uint8_t seed[kSeedSize], const int32_t* counters,
                   std::size_t count, bool hashed) {
  passcodeCodesAvx512(batch.codes, seed, counters, count);
  if (hashed) passcodeHashesAvx512(batch.hashes, batch.codes, count);
}

void computeShaNi(CandidateBatch& batch, const uint8_t seed[kSeedSize], const int32_t* counters,
                  std::size_t count, bool hashed) {
  passcodeCodesShaNi(batch.codes, seed, counters, count);
  if (hashed) passcodeHashesAvx2(batch.hashes, batch.codes, count);
}

void computeAvx2(CandidateBatch& batch, const uint8_t seed[kSeedSize], const int32_t* counters,
                 std::size_t count, bool hashed) {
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

// Elsewhere only the portable code is built; no processor runs the others.
constexpr CandidateKernel kKernels[kCpuTierCount] = {
    {CpuTier::kPortable, "portable", 1, computeCandidatesPortable},
    {CpuTier::kAvx2, "avx2", 1, computeCandidatesPortable},
    {CpuTier::kShaNi, "shani", 1, computeCandidatesPortable},
    {CpuTier::kAvx512, "avx512", 1, computeCandidatesPortable},
};

#endif

constexpr bool kX86Kernels =
#if defined(QUORVIN_X86_KERNELS)
    true;
#else
    false;
#endif

}  // namespace

const CandidateKernel& candidateKernelOf(CpuTier tier) { return kKernels[static_cast<int>(tier)]; }

bool cpuRunsTier(CpuTier tier, const CpuFeatures& f) {
  switch (tier) {
    case CpuTier::kPortable: return true;
    case CpuTier::kAvx2: return kX86Kernels && f.avx2;
    case CpuTier::kShaNi: return kX86Kernels && f.sha && f.sse41 && f.ssse3 && f.avx2;
    case CpuTier::kAvx512: return kX86Kernels && f.avx512;
  }
  return false;
}

CpuTier tierCapFrom(const char* text) {
  if (text == nullptr || text[0] == '\0') return CpuTier::kAvx512;
  for (const CandidateKernel& kernel : kKernels)
    if (std::strcmp(text, kernel.name) == 0) return kernel.tier;
  return CpuTier::kPortable;
}

CpuTier bestTier(const CpuFeatures& features, CpuTier cap) {
  for (int tier = static_cast<int>(cap); tier > 0; --tier)
    if (cpuRunsTier(static_cast<CpuTier>(tier), features)) return static_cast<CpuTier>(tier);
  return CpuTier::kPortable;
}

const CandidateKernel& selectedCandidateKernel() {
  // Racing first calls choose the same kernel, so a plain atomic pointer is
  // enough: no lock, no once-flag from the runtime.
  static std::atomic<const CandidateKernel*> chosen{nullptr};
  const CandidateKernel* kernel = chosen.load(std::memory_order_acquire);
  if (kernel == nullptr) {
    const CpuTier tier = bestTier(probeCpuFeatures(), tierCapFrom(std::getenv("QUORVIN_CPU_TIER")));
    kernel = &candidateKernelOf(tier);
    chosen.store(kernel, std::memory_order_release);
  }
  return *kernel;
}

}  // namespace quorvin
