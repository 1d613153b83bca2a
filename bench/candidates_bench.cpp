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
#include "src/passcode/passcode_generator.h"
#include "src/primitives/bigendian.h"
#include "src/primitives/hex.h"

namespace quorvin::bench {

namespace {

// |candidates| is the number computed in one iteration. The library multiplies it by the
// iterations, divides by the elapsed time and then inverts the rate, which leaves the time for one
// candidate, held in seconds: 2,880 candidates in 288 microseconds give 1e-7, printed as 100n.
void reportPerCandidate(benchmark::State& state, std::size_t candidates) {
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(candidates));
  state.counters["ns_per_candidate"] = benchmark::Counter(
      static_cast<double>(candidates),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The tier stays pinned for the whole timed loop and is released at the end, so the choice does
// not carry over into the next benchmark.
void kernelCandidates(benchmark::State& state, CpuTier tier, bool hashed) {
  pinCpuTier(tier);
  const CandidateKernel& kernel = candidateKernelOf(tier);
  const auto counters = windowCounters();
  CandidateBatch batch;
  for (auto _ : state) {
    for (std::size_t start = 0; start < counters.size(); start += kernel.width) {
      // The last batch may be short when the width does not divide the 2,880 counters. A width of
      // 16 gives 180 full batches; a width of 7 would leave 3 counters, and passing 7 would read
      // past the vector.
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
    // With a count of 1 the cost of the call is not shared among the lanes of a batch, so this
    // figure can be far above the one from kernelCandidates.
    kernel.compute(batch, kSeed, &counter, 1, hashed);
    benchmark::DoNotOptimize(batch);
  }
  reportPerCandidate(state, 1);
  unpinCpuTier();
}

// Fills exactly one 64-byte block: 32 bytes of seed, 28 zeros and the counter in big-endian order.
// For kTimeStep, 29950000, the last four bytes are 01 C9 00 30.
void passcodeBlock(uint8_t block[64], int32_t counter) {
  std::memcpy(block, kSeed, 32);
  std::memset(block + 32, 0, 28);
  putU32BE(block + 60, static_cast<uint32_t>(counter));
}

// The window's candidates as code calling OpenSSL would compute them, with
// |sha256| and |md5| (each taking data, size, digest) the digest route.
template <typename Sha256, typename Md5>
void openSslCandidates(benchmark::State& state, bool hashed, Sha256 sha256, Md5 md5) {
  const auto counters = windowCounters();
  uint8_t block[64], first[32], second[32], md5Digest[16];
  char digits[kPasscodeTextSize];
  for (auto _ : state) {
    for (const int32_t counter : counters) {
      passcodeBlock(block, counter);
      sha256(block, sizeof block, first);
      // The passcode value comes from a double hash: this second pass takes the 32-byte digest of
      // the first, not the block.
      sha256(first, sizeof first, second);
      const uint32_t code = passcodeValueOf(second);
      // Without this use of the value, the compiler could discard work in the plain form, where
      // nothing else reads it.
      benchmark::DoNotOptimize(code);
      if (hashed) {
        formatPasscode(digits, code);
        // The MD5 input is the digit characters alone, with no terminator counted.
        md5(digits, kPasscodeDigits, md5Digest);
        benchmark::DoNotOptimize(md5Digest);
      }
    }
  }
  reportPerCandidate(state, counters.size());
}

// Contexts live on the stack and are initialised again for each digest, so no context is allocated
// on the heap.
void openSslLowLevel(benchmark::State& state, bool hashed) {
  openSslCandidates(
      state, hashed,
      [](const void* data, std::size_t size, uint8_t* digest) {
        SHA256_CTX sha;
        SHA256_Init(&sha);
        SHA256_Update(&sha, data, size);
        SHA256_Final(digest, &sha);
      },
      [](const void* data, std::size_t size, uint8_t* digest) {
        MD5_CTX ctx;
        MD5_Init(&ctx);
        MD5_Update(&ctx, data, size);
        MD5_Final(digest, &ctx);
      });
}

// EVP_Digest sets up and releases a context inside each call, and that overhead is part of what is
// measured here.
void openSslEvp(benchmark::State& state, bool hashed) {
  openSslCandidates(
      state, hashed,
      [](const void* data, std::size_t size, uint8_t* digest) {
        EVP_Digest(data, size, digest, nullptr, EVP_sha256(), nullptr);
      },
      [](const void* data, std::size_t size, uint8_t* digest) {
        EVP_Digest(data, size, digest, nullptr, EVP_md5(), nullptr);
      });
}

void generatorStepByStep(benchmark::State& state, bool hashed) {
  const auto counters = windowCounters();
  char seedHex[65];
  hexEncodeUpper(seedHex, kSeed, 32);
  char candidate[kCandidateBufferSize];
  for (auto _ : state) {
    for (const int32_t counter : counters) {
      // The generator takes a time step and an offset, so the counter is turned back into its
      // distance from kTimeStep: -1, +1, -2, +2 and so on. The seed was put into hex before timing
      // began.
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
      // The library copies the name, so the temporary string may end with this statement.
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
