// The AVX2 kernels: double SHA-256 in two interleaved groups of 8 lanes, and
// the MD5 of the digits likewise. Compiled with -mavx2; runs only where the
// processor and the OS allow it.
#include "src/passcode/kernels/kernels.h"
#include "src/passcode/kernels/lane_ops_avx2.h"
#include "src/passcode/kernels/passcode_lanes.h"

namespace quorvin {

static_assert(kAvx2Width == 2 * Avx2Ops::kLanes && kAvx2Width <= kMaxBatchLanes);

void passcodeCodesAvx2(uint32_t* codes, const uint8_t seed[kSeedSize], const int32_t* counters,
                       std::size_t count) {
  passcodeCodesBatch<Avx2Ops, 2>(codes, seed, counters, count);
}

void passcodeHashesAvx2(uint8_t (*hashes)[16], const uint32_t* codes, std::size_t count) {
  passcodeHashesBatch<Avx2Ops, 2>(hashes, codes, count);
}

}  // namespace quorvin
