// What the benchmarks share: the tiers this processor runs, a fixed seed, the
// counters of a resynchronisation window, and a fixed record key and record.
#pragma once

#include <cstdint>
#include <vector>

#include "src/passcode/candidate_kernel.h"
#include "src/record/record_cipher.h"
#include "src/record/token_record.h"

namespace quorvin::bench {

// The tiers this processor runs, slowest first.
std::vector<CpuTier> runnableTiers();

// A fixed time step in the operating range (2027) and the counters of a
// resynchronisation window around it, 2,880 of them.
inline constexpr int32_t kTimeStep = 29950000;
std::vector<int32_t> windowCounters();

// A fixed 32-byte seed.
extern const uint8_t kSeed[32];

// A fixed record key, and a record plaintext with a byte pattern throughout.
inline constexpr RecordKey kKey{{0x101BF85B, 0xEB36A622, 0xB55654C0, 0x5667A8FE}};
void fillPlaintext(uint8_t plaintext[kRecordPlaintextSize]);

void registerCandidateBenchmarks();
void registerCallBenchmarks();
void registerFixedWorkBenchmarks();
// Standard OATH tokens' logins (oath/), where the build has them.
void registerOathBenchmarks();

}  // namespace quorvin::bench
