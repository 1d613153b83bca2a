// What the processor and the operating system let the library run: CPUID as
// the processor (or an emulator such as valgrind) reports it, and XGETBV for the
// register state the kernel saves. Read once per process.
#pragma once

#include <cstdint>

namespace quorvin {

struct CpuFeatures {
  bool ssse3;
  bool sse41;
  bool avx2;      // with the AVX register state enabled by the OS
  bool sha;       // SHA-256 instructions (SHA-NI)
  bool avx512;    // AVX-512 F, BW and VL, with the opmask and ZMM state enabled
};

// The raw words the probe reads: CPUID leaf 1 ECX, leaf 7 (subleaf 0) EBX, the
// highest standard leaf, and XCR0 (0 when the OS does not enable XSAVE).
struct CpuidWords {
  uint32_t maxLeaf;
  uint32_t leaf1Ecx;
  uint32_t leaf7Ebx;
  uint64_t xcr0;
};

// cpuFeaturesFrom decodes |words|: an instruction set counts only when the
// processor reports it and the OS saves the registers it uses.
CpuFeatures cpuFeaturesFrom(const CpuidWords& words);

// probeCpuFeatures runs CPUID and XGETBV on this processor. On a processor of
// another architecture every feature is false.
CpuFeatures probeCpuFeatures();

}  // namespace quorvin
