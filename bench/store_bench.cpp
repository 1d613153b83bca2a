// Verifications through the token store on SQLite, as the service runs them:
// batches of distinct tokens in one transaction each, beside the batch of one
// (a transaction, and its synchronous commit, per attempt) in the same run.
// One item is one verification, each a wrong passcode (the store's common
// costly case: a counted failure, the row rewritten and bound, an event).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bench/scratch_store.h"
#include "store/verification.h"

namespace quorvin::bench {
namespace {

constexpr int kTokens = 4096;

// setUp makes a fresh store of kTokens tokens sealed under the fixed key.
bool setUp(ScratchStore& scratch) {
  return openScratchStore(scratch, [](const char* text, const store::TokenState& state) {
    std::vector<store::TokenEntry> entries;
    for (int i = 0; i < kTokens; ++i) entries.push_back({"token" + std::to_string(i), text, state});
    return entries;
  });
}

void storeBatch(benchmark::State& state, int window, bool offerNextPasscode) {
  const auto size = static_cast<std::size_t>(state.range(0));
  ScratchStore scratch;
  if (!setUp(scratch)) {
    state.SkipWithError("cannot make a scratch store");
    return;
  }
  // Throttling off: every attempt is verified and writes its row.
  const store::ThrottlePolicy never{0, 1, 1, 1};
  const Clock clock = fixedClock(&kClockSeconds);
  std::vector<store::BatchAttempt> batch(size);
  std::size_t next = 0;
  std::vector<store::AttemptReport> reports;
  std::string error;
  for (auto _ : state) {
    for (store::BatchAttempt& attempt : batch) {
      attempt.token = "token" + std::to_string(next++ % kTokens);
      attempt.attempt = store::Attempt{ExportKind::kLogin, "00000000", false, window};
      attempt.attempt.offerNextPasscode = offerNextPasscode;
    }
    if (store::verifyBatch(scratch.store, batch, kKey, clock, never, reports, error) !=
        store::StoreStatus::kOk) {
      state.SkipWithError(error.c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(size));
}

}  // namespace
}  // namespace quorvin::bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // window 1: what the store adds to a verification; window 60: a login as
  // the tool verifies it, the whole window searched for a wrong passcode;
  // and the same as the service verifies it, where a wrong passcode is
  // searched for in the resynchronisation window too (the next-passcode
  // dialogue), beside it.
  const struct {
    const char* name;
    int window;
    bool offer;
  } runs[] = {{"window1", 1, false}, {"window60", 60, false}, {"window60/nextPasscode", 60, true}};
  for (const auto& run : runs) {
    benchmark::RegisterBenchmark((std::string("Store/sqlite/") + run.name).c_str(),
                                 [run](benchmark::State& state) {
                                   quorvin::bench::storeBatch(state, run.window, run.offer);
                                 })
        ->ArgName("batch")
        ->Arg(1)
        ->Arg(16)
        ->Arg(64)
        ->Arg(256)
        ->UseRealTime();
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
