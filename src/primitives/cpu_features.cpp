#include "primitives/cpu_features.h"

#if defined(__x86_64__) || defined(__i386__)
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

}  // namespace

CpuFeatures cpuFeaturesFrom(const CpuidWords& words) {
  CpuFeatures f{};
  f.ssse3 = all(words.leaf1Ecx, kSsse3);
  f.sse41 = all(words.leaf1Ecx, kSse41);
  const uint32_t leaf7 = words.maxLeaf >= 7 ? words.leaf7Ebx : 0;
  f.sha = f.sse41 && all(leaf7, kSha);
  // Without OSXSAVE the XCR0 value means nothing: the OS saves no AVX state.
  const bool osAvx = all(words.leaf1Ecx, kOsxsave | kAvx) && all(words.xcr0, kXmmYmmState);
  f.avx2 = osAvx && all(leaf7, kAvx2);
  f.avx512 = f.avx2 && all(words.xcr0, kZmmState) &&
             all(leaf7, kAvx512F | kAvx512Bw | kAvx512Vl);
  return f;
}

CpuFeatures probeCpuFeatures() {
  CpuidWords words{};
#if defined(__x86_64__) || defined(__i386__)
  unsigned a = 0, b = 0, c = 0, d = 0;
  words.maxLeaf = __get_cpuid_max(0, nullptr);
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

}  // namespace quorvin
