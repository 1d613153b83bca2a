// Benchmarks are registered at run time, one per tier this processor runs.
#include <benchmark/benchmark.h>

#include "bench_support.h"

namespace quorvin::bench {

const uint8_t kSeed[32] = {0x3a, 0x91, 0x5c, 0x07, 0xe2, 0x48, 0xbd, 0x16, 0x7f, 0xc0, 0x25,
                           0x9e, 0x63, 0xd8, 0x0a, 0x54, 0xf1, 0x2b, 0x86, 0x4d, 0xb9, 0x30,
                           0xe7, 0x5a, 0x0c, 0x73, 0xa8, 0x1f, 0xd4, 0x69, 0x92, 0x3e};

std::vector<CpuTier> runnableTiers() {
  std::vector<CpuTier> tiers;
  for (const CpuTier tier : {CpuTier::kPortable, CpuTier::kAvx2, CpuTier::kShaNi, CpuTier::kAvx512})
    if (cpuRunsTier(tier, probeCpuFeatures())) tiers.push_back(tier);
  return tiers;
}

void fillPlaintext(uint8_t plaintext[kRecordPlaintextSize]) {
  for (std::size_t i = 0; i < kRecordPlaintextSize; ++i) plaintext[i] = static_cast<uint8_t>(i * 29 + 3);
}

std::vector<int32_t> windowCounters() {
  std::vector<int32_t> counters;
  for (int32_t k = 1; k <= 1440; ++k) {
    counters.push_back(kTimeStep - k);
    counters.push_back(kTimeStep + k);
  }
  return counters;
}

}  // namespace quorvin::bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  quorvin::bench::registerCandidateBenchmarks();
  quorvin::bench::registerFixedWorkBenchmarks();
  quorvin::bench::registerCallBenchmarks();
#ifdef QUORVIN_BENCH_OATH
  quorvin::bench::registerOathBenchmarks();
#endif
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
