// The AVX-512 kernels: double SHA-256 in two interleaved groups of 16 lanes,
// and the MD5 of the digits likewise. Compiled with -mavx512f -mavx512bw
// -mavx512vl; runs only where the processor and the OS allow it.
#include "src/passcode/kernels/kernels.h"
#include "src/passcode/kernels/lane_ops_avx512.h"
#include "src/passcode/kernels/passcode_lanes.h"

namespace quorvin {

static_assert(kAvx512Width == 2 * Avx512Ops::kLanes && kAvx512Width <= kMaxBatchLanes);

void passcodeCodesAvx512(uint32_t* codes, const uint8_t seed[kSeedSize], const int32_t* counters,
                         std::size_t count) {
  passcodeCodesBatch<Avx512Ops, 2>(codes, seed, counters, count);
}

void passcodeHashesAvx512(uint8_t (*hashes)[16], const uint32_t* codes, std::size_t count) {
  passcodeHashesBatch<Avx512Ops, 2>(hashes, codes, count);
}

}  // namespace quorvin
