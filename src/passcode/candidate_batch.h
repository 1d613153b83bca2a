// Candidate passcodes computed many at a time for the verification engine.
// For a 32-byte seed and a non-negative counter the passcode block is the seed,
// 28 zero bytes and the counter as a big-endian 32-bit word, so the engine can
// skip the decimal route of generatePasscode; results are the same.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvin {

inline constexpr std::size_t kSeedSize = 32;
inline constexpr std::size_t kMaxBatchLanes = 32;

// A candidate in the form the engine compares: the code value, and for hashed
// submissions the MD5 of its 8-digit text.
struct CandidateBatch {
  uint32_t codes[kMaxBatchLanes];
  uint8_t hashes[kMaxBatchLanes][16];
};

// computeCandidatesPortable fills |batch| for the |count| (at most
// kMaxBatchLanes) counters, hashes only when |hashed| is true. The counters'
// bits are used as unsigned; the caller disregards negative counters. It is
// the reference for the faster kernels of candidate_kernel.h.
void computeCandidatesPortable(CandidateBatch& batch, const uint8_t seed[kSeedSize],
                               const int32_t* counters, std::size_t count, bool hashed);

// hashCandidatesPortable fills the hashed forms of the first |count| codes of
// |batch|.
void hashCandidatesPortable(CandidateBatch& batch, std::size_t count);

}  // namespace quorvin
