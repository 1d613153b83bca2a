// Entry points of the instruction-set kernels. Each is defined in a file of
// its own compiled for that instruction set, and may run only on a processor
// that has it: candidate_kernel.cpp decides. All of them compute exactly what
// computeCandidatesPortable computes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "src/passcode/candidate_batch.h"

namespace quorvin {

// Candidates per call of each tier's double SHA-256: two interleaved groups of
// 16 lanes (AVX-512) or of 8 lanes (AVX2), and interleaved SHA-NI streams.
inline constexpr std::size_t kAvx512Width = 32;
inline constexpr std::size_t kAvx2Width = 16;
inline constexpr std::size_t kShaNiWidth = 8;

// passcodeCodesAvx512 writes the code value of each of the |count| (1 to
// kAvx512Width) counters, their bits taken as unsigned, into |codes|.
void passcodeCodesAvx512(uint32_t* codes, const uint8_t seed[kSeedSize], const int32_t* counters,
                         std::size_t count);

// passcodeCodesAvx2: the same for 1 to kAvx2Width counters.
void passcodeCodesAvx2(uint32_t* codes, const uint8_t seed[kSeedSize], const int32_t* counters,
                       std::size_t count);

// passcodeCodesShaNi: the same for 1 to kShaNiWidth counters.
void passcodeCodesShaNi(uint32_t* codes, const uint8_t seed[kSeedSize], const int32_t* counters,
                        std::size_t count);

// passcodeHashesAvx512 writes into |hashes| the MD5 of the 8-digit text of
// each of the |count| (1 to kMaxBatchLanes) |codes|, each below 10^8.
void passcodeHashesAvx512(uint8_t (*hashes)[16], const uint32_t* codes, std::size_t count);

// passcodeHashesAvx2: the same with AVX2.
void passcodeHashesAvx2(uint8_t (*hashes)[16], const uint32_t* codes, std::size_t count);

}  // namespace quorvin
