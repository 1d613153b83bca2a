// Whole verification calls through verifyCall with a fixed clock and key, for
// every tier: a login accepted at offset 0, a login rejected (window 60, 123
// candidates), a resynchronisation rejected (window 1440, 2,883 candidates),
// plain and hashed; and the fixed work of a call alone (open and seal), with a
// malformed passcode that skips the search.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "src/api/verification_frame.h"
#include "bench_support.h"
#include "src/passcode/passcode_generator.h"
#include "src/primitives/hex.h"
#include "quorvin.h"
#include "src/record/record_envelope.h"

namespace quorvin::bench {

namespace {

constexpr int64_t kClock = int64_t{kTimeStep} * 60 + 17;

struct CallCase {
  const char* name;
  ExportKind kind;
  int window;
  bool accept;
  int expected;
};

constexpr CallCase kCases[] = {
    {"login_accept", ExportKind::kLogin, 60, true, QUORVIN_ATHN_ACCEPTED},
    {"login_reject", ExportKind::kLogin, 60, false, QUORVIN_ATHN_REJECTED},
    {"resync_reject", ExportKind::kResync, 1440, false, QUORVIN_SYNC_REJECTED},
};

std::string recordText() {
  uint8_t plaintext[kRecordPlaintextSize];
  fillPlaintext(plaintext);
  std::memcpy(plaintext + kSeedOffset, kSeed, kRecordSeedSize);
  TokenRecord record = readTokenRecord(plaintext);
  record.drift = 0;
  record.lastMatchTime = 0;
  char out[kRecordTextSize];
  sealRecord(kKey, kClock - 3600, plaintext, out, record);
  return out;
}

std::string passcodeFor(bool accept, bool hashed) {
  char candidate[kCandidateBufferSize] = {};
  if (accept) {
    char seedHex[65];
    hexEncodeUpper(seedHex, kSeed, 32);
    generatePasscode(candidate, seedHex, kTimeStep, 0);
    if (hashed) hashPasscode(candidate);
    return candidate;
  }
  // Checked against the window in the benchmark before it is timed.
  return hashed ? "0123456789abcdef0123456789abcdef" : "00000000";
}

void call(benchmark::State& state, CpuTier tier, CallCase c, bool hashed) {
  if (!pinCpuTier(tier)) {
    state.SkipWithError("tier not runnable");
    return;
  }
  const std::string record = recordText();
  const std::string passcode = passcodeFor(c.accept, hashed);
  const Clock clock = fixedClock(&kClock);
  char out[kRecordTextSize];
  const auto once = [&] {
    return verifyCall(c.kind, record.c_str(), passcode.c_str(), out, sizeof out, hashed ? 1 : 0,
                      c.window, &kKey, clock);
  };
  if (once() != c.expected) state.SkipWithError("unexpected result code");
  for (auto _ : state) {
    benchmark::DoNotOptimize(once());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  // Another thread of the same run may still be verifying with the pin.
  if (state.threads() == 1) unpinCpuTier();
}

void fixedWork(benchmark::State& state) {
  const std::string record = recordText();
  const Clock clock = fixedClock(&kClock);
  char out[kRecordTextSize];
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        verifyCall(ExportKind::kLogin, record.c_str(), "0000000", out, sizeof out, 0, 60, &kKey, clock));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

}  // namespace

void registerCallBenchmarks() {
  benchmark::RegisterBenchmark("Call/fixed_work_only", fixedWork);
  const auto tiers = runnableTiers();
  for (const CallCase& c : kCases) {
    for (const bool hashed : {false, true}) {
      for (const CpuTier tier : tiers) {
        const std::string name = std::string("Call/") + c.name + "/" + cpuTierName(tier) +
                                 (hashed ? "/hashed" : "/plain");
        benchmark::RegisterBenchmark(name.c_str(), call, tier, c, hashed);
      }
    }
  }
  // Two threads verifying at once, at the best tier: items per second against
  // the single-thread run above.
  for (const bool hashed : {false, true}) {
    const std::string name = std::string("Call/resync_reject/") +
                             cpuTierName(tiers.back()) + (hashed ? "/hashed" : "/plain");
    benchmark::RegisterBenchmark(name.c_str(), call, tiers.back(), kCases[2], hashed)
        ->Threads(2)
        ->UseRealTime();
  }
}

}  // namespace quorvin::bench
