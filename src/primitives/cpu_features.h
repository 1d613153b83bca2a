// What the processor and the operating system let the library run: CPUID as
// the processor (or an emulator such as valgrind, which hides what it cannot
// run) reports it, and XGETBV for the register state the OS saves. The
// environment variable QUORVIN_CPU_TIER caps what the library uses; every
// accelerated path asks usableCpuFeatures.
#pragma once

#include <cstdint>

namespace quorvin {

struct CpuFeatures {
  bool ssse3;
  bool sse41;
  bool avx2;    // with the AVX register state enabled by the OS
  bool sha;     // SHA-256 instructions (SHA-NI)
  bool avx512;  // AVX-512 F, BW and VL, with the opmask and ZMM state enabled
};

// The raw words the probe reads: the highest standard CPUID leaf, leaf 1 ECX,
// leaf 7 (subleaf 0) EBX, and XCR0 (0 when the OS does not enable XSAVE).
struct CpuidWords {
  uint32_t maxLeaf;
  uint32_t leaf1Ecx;
  uint32_t leaf7Ebx;
  uint64_t xcr0;
};

// cpuFeaturesFrom decodes |words|: an instruction set counts only when the
// processor reports it and the OS saves the registers it uses.
CpuFeatures cpuFeaturesFrom(const CpuidWords& words);

// probeCpuFeatures runs CPUID and XGETBV on this processor. In a build for
// another architecture, which has no accelerated code, every feature is false.
CpuFeatures probeCpuFeatures();

// Tiers of acceleration, from the slowest: the portable code alone; AVX2; SHA-NI
// (with AVX2 for the hashed forms); AVX-512 (with SHA-NI where present).
enum class CpuTier { kPortable, kAvx2, kShaNi, kAvx512 };

inline constexpr int kCpuTierCount = 4;

// cpuTierName returns the tier's name as QUORVIN_CPU_TIER spells it:
// "portable", "avx2", "shani" or "avx512".
const char* cpuTierName(CpuTier tier);

// tierCapFrom reads a value of QUORVIN_CPU_TIER: null or empty sets no cap; a
// tier's name caps at that tier; anything else caps at the portable tier, so a
// mistyped value errs on the safe side.
CpuTier tierCapFrom(const char* text);

// cpuFeaturesUpTo returns |features| less what tiers above |cap| would use.
CpuFeatures cpuFeaturesUpTo(const CpuFeatures& features, CpuTier cap);

// cpuRunsTier returns true when a processor with |features| runs |tier|.
bool cpuRunsTier(CpuTier tier, const CpuFeatures& features);

// bestTier returns the fastest tier that |features| run.
CpuTier bestTier(const CpuFeatures& features);

// usableCpuFeatures returns what the library may use in this process: the
// probe capped by QUORVIN_CPU_TIER, both read on the first call. Safe from any
// thread; later calls cost one atomic load.
CpuFeatures usableCpuFeatures();

// pinCpuTier makes usableCpuFeatures return this processor's features capped at
// |tier|, for the whole process, when the processor runs |tier|; otherwise it
// returns false and changes nothing. unpinCpuTier returns to the choice of the
// first call. For benchmarks and tests that compare tiers through whole calls;
// the library itself never pins.
bool pinCpuTier(CpuTier tier);
void unpinCpuTier();

}  // namespace quorvin
