// What the benchmarks share: the tiers this processor runs, a fixed seed and
// the counters of a resynchronisation window.
#pragma once

#include <cstdint>
#include <vector>

#include "passcode/candidate_kernel.h"

namespace quorvin::bench {

// The tiers this processor runs, slowest first.
std::vector<CpuTier> runnableTiers();

// A fixed time step in the operating range (2027) and the counters of a
// resynchronisation window around it, 2,880 of them.
inline constexpr int32_t kTimeStep = 29950000;
std::vector<int32_t> windowCounters();

// A fixed 32-byte seed.
extern const uint8_t kSeed[32];

void registerCandidateBenchmarks();
void registerCallBenchmarks();
void registerFixedWorkBenchmarks();

}  // namespace quorvin::bench
