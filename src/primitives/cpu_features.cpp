#include "src/primitives/cpu_features.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#if defined(QUORVIN_X86_KERNELS)
#include <cpuid.h>
#endif

namespace quorvin {

namespace {

// CPUID leaf 1, ECX.
constexpr uint32_t kSsse3 = 1u << 9;
constexpr uint32_t kSse41 = 1u << 19;
constexpr uint32_t kOsxsave = 1u << 27;
constexpr uint32_t kAvx = 1u << 28;
// CPUID leaf 7, EBX.
constexpr uint32_t kAvx2 = 1u << 5;
constexpr uint32_t kAvx512F = 1u << 16;
constexpr uint32_t kSha = 1u << 29;
constexpr uint32_t kAvx512Bw = 1u << 30;
constexpr uint32_t kAvx512Vl = 1u << 31;
// XCR0: SSE and AVX state; opmask, upper ZMM0-15 and ZMM16-31 state.
constexpr uint64_t kXmmYmmState = 0x6;
constexpr uint64_t kZmmState = 0xE0;

bool all(uint64_t word, uint64_t bits) { return (word & bits) == bits; }

constexpr const char* kTierNames[kCpuTierCount] = {"portable", "avx2", "shani", "avx512"};

// usableCpuFeatures packed into one word, with a bit that says it is chosen.
constexpr uint32_t kChosen = 1u << 31;

uint32_t pack(const CpuFeatures& f) {
  return kChosen | uint32_t{f.ssse3} | uint32_t{f.sse41} << 1 | uint32_t{f.avx2} << 2 |
         uint32_t{f.sha} << 3 | uint32_t{f.avx512} << 4;
}

CpuFeatures unpack(uint32_t bits) {
  return CpuFeatures{(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0, (bits & 8) != 0,
                     (bits & 16) != 0};
}

// Racing first calls choose the same value, so a plain atomic word is enough:
// no lock, no once-flag from the runtime.
std::atomic<uint32_t> usableBits{0};

}  // namespace

CpuFeatures cpuFeaturesFrom(const CpuidWords& words) {
  CpuFeatures f{};
  f.ssse3 = all(words.leaf1Ecx, kSsse3);
  f.sse41 = all(words.leaf1Ecx, kSse41);
  const uint32_t leaf7 = words.maxLeaf >= 7 ? words.leaf7Ebx : 0;
  f.sha = f.ssse3 && f.sse41 && all(leaf7, kSha);
  // Without OSXSAVE, XCR0 cannot be read: the OS saves no AVX state.
  const bool osAvx = all(words.leaf1Ecx, kOsxsave | kAvx) && all(words.xcr0, kXmmYmmState);
  f.avx2 = osAvx && all(leaf7, kAvx2);
  f.avx512 = f.avx2 && all(words.xcr0, kZmmState) && all(leaf7, kAvx512F | kAvx512Bw | kAvx512Vl);
  return f;
}

CpuFeatures probeCpuFeatures() {
  CpuidWords words{};
  // Only x86-64 builds carry the accelerated code; elsewhere nothing is usable.
#if defined(QUORVIN_X86_KERNELS)
  unsigned a = 0, b = 0, c = 0, d = 0;
  words.maxLeaf = static_cast<uint32_t>(__get_cpuid_max(0, nullptr));
  if (words.maxLeaf >= 1 && __get_cpuid(1, &a, &b, &c, &d) != 0) words.leaf1Ecx = c;
  if (words.maxLeaf >= 7) {
    __cpuid_count(7, 0, a, b, c, d);
    words.leaf7Ebx = b;
  }
  if (all(words.leaf1Ecx, kOsxsave)) {
    // XGETBV by its bytes: the intrinsic would need -mxsave for this file.
    uint32_t low = 0, high = 0;
    __asm__ __volatile__(".byte 0x0f, 0x01, 0xd0" : "=a"(low), "=d"(high) : "c"(0));
    words.xcr0 = (uint64_t{high} << 32) | low;
  }
#endif
  return cpuFeaturesFrom(words);
}

const char* cpuTierName(CpuTier tier) { return kTierNames[static_cast<int>(tier)]; }

CpuTier tierCapFrom(const char* text) {
  if (text == nullptr || text[0] == '\0') return CpuTier::kAvx512;
  for (int tier = 0; tier < kCpuTierCount; ++tier)
    if (std::strcmp(text, kTierNames[tier]) == 0) return static_cast<CpuTier>(tier);
  return CpuTier::kPortable;
}

CpuFeatures cpuFeaturesUpTo(const CpuFeatures& features, CpuTier cap) {
  CpuFeatures f = features;
  if (cap < CpuTier::kAvx512) f.avx512 = false;
  if (cap < CpuTier::kShaNi) f.sha = false;
  if (cap < CpuTier::kAvx2) f = CpuFeatures{};
  return f;
}

bool cpuRunsTier(CpuTier tier, const CpuFeatures& f) {
  switch (tier) {
    case CpuTier::kPortable: return true;
    case CpuTier::kAvx2: return f.avx2;
    case CpuTier::kShaNi: return f.sha && f.avx2;
    case CpuTier::kAvx512: return f.avx512;
  }
  return false;
}

CpuTier bestTier(const CpuFeatures& features) {
  for (int tier = kCpuTierCount - 1; tier > 0; --tier)
    if (cpuRunsTier(static_cast<CpuTier>(tier), features)) return static_cast<CpuTier>(tier);
  return CpuTier::kPortable;
}

CpuFeatures usableCpuFeatures() {
  uint32_t bits = usableBits.load(std::memory_order_acquire);
  if (bits == 0) {
    bits = pack(cpuFeaturesUpTo(probeCpuFeatures(), tierCapFrom(secure_getenv("QUORVIN_CPU_TIER"))));
    usableBits.store(bits, std::memory_order_release);
  }
  return unpack(bits);
}

bool pinCpuTier(CpuTier tier) {
  const CpuFeatures probed = probeCpuFeatures();
  if (!cpuRunsTier(tier, probed)) return false;
  usableBits.store(pack(cpuFeaturesUpTo(probed, tier)), std::memory_order_release);
  return true;
}

void unpinCpuTier() { usableBits.store(0, std::memory_order_release); }

}  // namespace quorvin
