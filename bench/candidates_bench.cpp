// The cost of one candidate: each tier's kernel over a resynchronisation
// window in batches of its width, against OpenSSL computing the same
// candidates by its fastest route (SHA256_Init/Update/Final, MD5_Init/...)
// and by the one most code uses (EVP_Digest), and against the generator
// followed step by step (hex seed decoded and counter printed each time).
#define OPENSSL_SUPPRESS_DEPRECATED
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/md5.h>
#include <openssl/sha.h>

#include <cstring>
#include <string>

#include "bench_support.h"
#include "passcode/passcode_generator.h"
#include "primitives/hex.h"

namespace quorvin::bench {

namespace {

void reportPerCandidate(benchmark::State& state, std::size_t candidates) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * candidates));
  state.counters["ns_per_candidate"] = benchmark::Counter(
      static_cast<double>(candidates),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void kernelCandidates(benchmark::State& state, CpuTier tier, bool hashed) {
  pinCpuTier(tier);
  const CandidateKernel& kernel = candidateKernelOf(tier);
  const auto counters = windowCounters();
  CandidateBatch batch;
  for (auto _ : state) {
    for (std::size_t start = 0; start < counters.size(); start += kernel.width) {
      const std::size_t n = std::min(kernel.width, counters.size() - start);
      kernel.compute(batch, kSeed, counters.data() + start, n, hashed);
      benchmark::DoNotOptimize(batch);
    }
  }
  reportPerCandidate(state, counters.size());
  unpinCpuTier();
}

// One candidate alone, as the engine computes offset 0 before any batch.
void kernelFirstCandidate(benchmark::State& state, CpuTier tier, bool hashed) {
  pinCpuTier(tier);
  const CandidateKernel& kernel = candidateKernelOf(tier);
  const int32_t counter = kTimeStep;
  CandidateBatch batch;
  for (auto _ : state) {
    kernel.compute(batch, kSeed, &counter, 1, hashed);
    benchmark::DoNotOptimize(batch);
  }
  reportPerCandidate(state, 1);
  unpinCpuTier();
}

void passcodeBlock(uint8_t block[64], int32_t counter) {
  std::memcpy(block, kSeed, 32);
  std::memset(block + 32, 0, 28);
  const auto bits = static_cast<uint32_t>(counter);
  block[60] = static_cast<uint8_t>(bits >> 24);
  block[61] = static_cast<uint8_t>(bits >> 16);
  block[62] = static_cast<uint8_t>(bits >> 8);
  block[63] = static_cast<uint8_t>(bits);
}

uint32_t codeOf(const uint8_t digest[32]) {
  return (uint32_t{digest[0]} << 24 | uint32_t{digest[1]} << 16 | uint32_t{digest[2]} << 8 |
          digest[3]) %
         100000000u;
}

void openSslLowLevel(benchmark::State& state, bool hashed) {
  const auto counters = windowCounters();
  uint8_t block[64], first[32], second[32], md5[16];
  char digits[kPasscodeTextSize];
  for (auto _ : state) {
    for (const int32_t counter : counters) {
      passcodeBlock(block, counter);
      SHA256_CTX sha;
      SHA256_Init(&sha);
      SHA256_Update(&sha, block, sizeof block);
      SHA256_Final(first, &sha);
      SHA256_Init(&sha);
      SHA256_Update(&sha, first, sizeof first);
      SHA256_Final(second, &sha);
      const uint32_t code = codeOf(second);
      benchmark::DoNotOptimize(code);
      if (hashed) {
        formatPasscode(digits, code);
        MD5_CTX ctx;
        MD5_Init(&ctx);
        MD5_Update(&ctx, digits, kPasscodeDigits);
        MD5_Final(md5, &ctx);
        benchmark::DoNotOptimize(md5);
      }
    }
  }
  reportPerCandidate(state, counters.size());
}

void openSslEvp(benchmark::State& state, bool hashed) {
  const auto counters = windowCounters();
  uint8_t block[64], first[32], second[32], md5[16];
  char digits[kPasscodeTextSize];
  for (auto _ : state) {
    for (const int32_t counter : counters) {
      passcodeBlock(block, counter);
      EVP_Digest(block, sizeof block, first, nullptr, EVP_sha256(), nullptr);
      EVP_Digest(first, sizeof first, second, nullptr, EVP_sha256(), nullptr);
      const uint32_t code = codeOf(second);
      benchmark::DoNotOptimize(code);
      if (hashed) {
        formatPasscode(digits, code);
        EVP_Digest(digits, kPasscodeDigits, md5, nullptr, EVP_md5(), nullptr);
        benchmark::DoNotOptimize(md5);
      }
    }
  }
  reportPerCandidate(state, counters.size());
}

void generatorStepByStep(benchmark::State& state, bool hashed) {
  const auto counters = windowCounters();
  char seedHex[65];
  hexEncodeUpper(seedHex, kSeed, 32);
  char candidate[kCandidateBufferSize];
  for (auto _ : state) {
    for (const int32_t counter : counters) {
      generatePasscode(candidate, seedHex, kTimeStep, counter - kTimeStep);
      if (hashed) hashPasscode(candidate);
      benchmark::DoNotOptimize(candidate);
    }
  }
  reportPerCandidate(state, counters.size());
}

}  // namespace

void registerCandidateBenchmarks() {
  for (const bool hashed : {false, true}) {
    const std::string form = hashed ? "/hashed" : "/plain";
    for (const CpuTier tier : runnableTiers()) {
      benchmark::RegisterBenchmark(("Candidate/" + std::string(cpuTierName(tier)) + form).c_str(),
                                   kernelCandidates, tier, hashed);
    }
    for (const CpuTier tier : runnableTiers()) {
      benchmark::RegisterBenchmark(("Candidate/first_alone/" + std::string(cpuTierName(tier)) + form).c_str(),
                                   kernelFirstCandidate, tier, hashed);
    }
    benchmark::RegisterBenchmark(("Candidate/openssl_sha256_init_update_final" + form).c_str(),
                                 openSslLowLevel, hashed);
    benchmark::RegisterBenchmark(("Candidate/openssl_evp_digest" + form).c_str(), openSslEvp, hashed);
    benchmark::RegisterBenchmark(("Candidate/generator_step_by_step" + form).c_str(),
                                 generatorStepByStep, hashed);
  }
}

}  // namespace quorvin::bench
