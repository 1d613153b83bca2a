// What a PIN costs a login. Two groups, in one run:
//   PinHash/...: one Argon2id computation, the store's parameters (19 MiB,
//     t=2, p=1) beside the neighbours they were picked from, so the choice
//     can be judged on the machine at hand.
//   PinLogin/...: one login through the store on SQLite (a batch of one:
//     its transaction and commit), a token with a PIN given a wrong PIN, a
//     wrong passcode, both right; and beside them a token without a PIN,
//     the cost a deployment without PINs keeps. The three PIN rows must cost
//     alike: nothing in the time tells which half was wrong.
#include <argon2.h>
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bench/scratch_store.h"
#include "src/passcode/passcode_generator.h"
#include "src/record/record_envelope.h"
#include "store/pin.h"
#include "store/verification.h"

namespace quorvin::bench {
namespace {

constexpr char kPin[] = "2468";

void pinHash(benchmark::State& state, uint32_t memoryKiB, uint32_t passes) {
  const uint8_t salt[store::kPinSaltBytes] = {7};
  uint8_t out[store::kPinHashBytes];
  for (auto _ : state) {
    if (argon2id_hash_raw(passes, memoryKiB, store::kPinLanes, kPin, 4, salt, sizeof salt, out,
                          sizeof out) != ARGON2_OK) {
      state.SkipWithError("argon2id failed");
      break;
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}

// The store's own path: the PHC text parsed, the hash computed and compared.
void pinMatchesStore(benchmark::State& state) {
  std::string encoded;
  if (!store::hashPin(kPin, encoded)) {
    state.SkipWithError("no hash");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(store::pinMatches(encoded, "1357"));
  state.SetItemsProcessed(state.iterations());
}

constexpr int kTokens = 2048;

// setUp makes a store of kTokens tokens, "pin<i>" with a PIN and "bare<i>"
// without.
bool setUp(ScratchStore& scratch) {
  std::string hash;
  if (!store::hashPin(kPin, hash)) return false;
  return openScratchStore(scratch, [&](const char* text, const store::TokenState& bare) {
    std::vector<store::TokenEntry> entries;
    store::TokenState withPin = bare;
    withPin.pin = store::TokenPin{hash, kClockSeconds};
    for (int i = 0; i < kTokens; ++i) {
      entries.push_back({"bare" + std::to_string(i), text, bare});
      entries.push_back({"pin" + std::to_string(i), text, withPin});
    }
    return entries;
  });
}

// kUnknownId: an id that no token has, with a PIN and a wrong passcode.
enum class Case { kWrongPin, kWrongPasscode, kBothRight, kNoPin, kUnknownId };

void pinLogin(benchmark::State& state, Case which) {
  ScratchStore scratch;
  if (!setUp(scratch)) {
    state.SkipWithError("cannot make a scratch store");
    return;
  }
  // Throttling off: every attempt is verified and writes its row.
  const store::ThrottlePolicy never{0, 1, 1, 1};
  int64_t now = kClockSeconds;
  const Clock clock = fixedClock(&now);
  // The right passcode of the current minute; each token logs in once a
  // minute at most, so the clock moves a minute a round of the tokens.
  char right[kCandidateBufferSize];
  std::vector<store::AttemptReport> reports;
  std::string error;
  int next = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (next == kTokens) {
      next = 0;
      now += 60;
    }
    uint8_t plaintext[kRecordPlaintextSize];
    fillScratchPlaintext(plaintext);
    char seedHex[2 * kRecordSeedSize + 1];
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (std::size_t i = 0; i < kRecordSeedSize; ++i) {
      seedHex[2 * i] = kHex[plaintext[kSeedOffset + i] >> 4];
      seedHex[2 * i + 1] = kHex[plaintext[kSeedOffset + i] & 15];
    }
    seedHex[2 * kRecordSeedSize] = '\0';
    generatePasscode(right, seedHex, static_cast<int32_t>(now / 60), 0);
    const bool pinned = which != Case::kNoPin;
    const std::string token =
        (which == Case::kUnknownId ? "nobody" : pinned ? "pin" : "bare") + std::to_string(next++);
    store::Attempt attempt{
        ExportKind::kLogin,
        which == Case::kWrongPasscode || which == Case::kUnknownId ? "00000000" : right, false, 60};
    attempt.pin = which == Case::kWrongPin ? "1357" : pinned ? kPin : "";
    const std::vector<store::BatchAttempt> batch{{token, attempt}};
    state.ResumeTiming();
    if (store::verifyBatch(scratch.store, batch, kKey, clock, never, reports, error) !=
        store::StoreStatus::kOk) {
      state.SkipWithError(error.c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace
}  // namespace quorvin::bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  using quorvin::bench::Case;
  // The store's choice, then less memory and more passes, and more memory.
  const struct {
    const char* name;
    uint32_t memoryKiB, passes;
  } hashes[] = {
      {"PinHash/argon2id/m19MiB_t2_p1", 19 * 1024, 2},
      {"PinHash/argon2id/m12MiB_t3_p1", 12 * 1024, 3},
      {"PinHash/argon2id/m46MiB_t1_p1", 46 * 1024, 1},
      {"PinHash/argon2id/m64MiB_t3_p1", 64 * 1024, 3},
  };
  for (const auto& hash : hashes)
    benchmark::RegisterBenchmark(hash.name, [hash](benchmark::State& state) {
      quorvin::bench::pinHash(state, hash.memoryKiB, hash.passes);
    })->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("PinHash/store_pinMatches", quorvin::bench::pinMatchesStore)
      ->Unit(benchmark::kMillisecond);
  const struct {
    const char* name;
    Case which;
  } logins[] = {
      {"PinLogin/sqlite/wrong_pin", Case::kWrongPin},
      {"PinLogin/sqlite/wrong_passcode", Case::kWrongPasscode},
      {"PinLogin/sqlite/both_right", Case::kBothRight},
      {"PinLogin/sqlite/no_pin_token", Case::kNoPin},
      {"PinLogin/sqlite/unknown_id", Case::kUnknownId},
  };
  for (const auto& login : logins)
    benchmark::RegisterBenchmark(login.name, [login](benchmark::State& state) {
      quorvin::bench::pinLogin(state, login.which);
    })->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
