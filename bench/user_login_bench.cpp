// Logins for users through the token store on SQLite, beside today's login
// naming one token, in the same run: a user owning 1, 3 or 10 tokens, right
// and wrong passcodes, one attempt a transaction (the batch of one). All the
// scratch tokens share one seed, so a right passcode matches a user's first
// token; a wrong one is tried against every token the user owns.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/scratch_store.h"
#include "src/passcode/passcode_generator.h"
#include "src/primitives/hex.h"
#include "store/verification.h"

namespace quorvin::bench {
namespace {

constexpr int kUsers = 256;

std::string seedHex() {
  uint8_t plaintext[kRecordPlaintextSize];
  fillScratchPlaintext(plaintext);
  char hex[2 * kRecordSeedSize + 1];
  hexEncodeUpper(hex, plaintext + kSeedOffset, kRecordSeedSize);
  return hex;
}

// tokensEach 0: kUsers tokens of no user (today's login); otherwise kUsers
// users owning |tokensEach| tokens each.
// |dialogue|: each iteration is a right login then a wrong one offered the
// next-passcode dialogue, the first wrong login since an acceptance, whose
// day is searched (for a user, each of its tokens' days).
void login(benchmark::State& state, int tokensEach, bool right, bool dialogue = false) {
  ScratchStore scratch;
  const bool ofUsers = tokensEach > 0;
  if (!openScratchStore(scratch, [&](const char* text, const store::TokenState& initial) {
        std::vector<store::TokenEntry> entries;
        for (int u = 0; u < kUsers; ++u)
          for (int t = 0; t < (ofUsers ? tokensEach : 1); ++t) {
            store::TokenState own = initial;
            if (ofUsers) own.owner = "user" + std::to_string(u);
            const std::string id =
                "user" + std::to_string(u) + (ofUsers ? "-" + std::to_string(t) : "");
            entries.push_back({id, text, own});
          }
        return entries;
      })) {
    state.SkipWithError("cannot make a scratch store");
    return;
  }
  const store::ThrottlePolicy never{0, 1, 1, 1};
  int64_t now = kClockSeconds;
  const Clock clock = fixedClock(&now);
  const std::string seed = seedHex();
  char passcode[kPasscodeTextSize] = {};
  std::vector<store::AttemptReport> reports;
  std::string error;
  int next = 0;
  for (auto _ : state) {
    const int user = next++ % kUsers;
    // A right passcode is spent: each round of the users takes the next step.
    if (user == 0) {
      now += 60;
      generatePasscode(passcode, seed.c_str(), static_cast<int32_t>(now / 60), 0);
    }
    std::vector<store::BatchAttempt> batch(1);
    batch[0].token = "user" + std::to_string(user);
    batch[0].forUser = ofUsers;
    batch[0].attempt = store::Attempt{ExportKind::kLogin, right ? passcode : "00000000", false, 0};
    if (store::verifyBatch(scratch.store, batch, kKey, clock, never, reports, error) !=
            store::StoreStatus::kOk ||
        (reports[0].result == store::AttemptResult::kAccepted) != right) {
      state.SkipWithError(error.empty() ? "an attempt came out otherwise" : error.c_str());
      break;
    }
    if (!dialogue) continue;
    batch[0].attempt = store::Attempt{ExportKind::kLogin, "00000000", false, 0};
    batch[0].attempt.offerNextPasscode = true;
    if (store::verifyBatch(scratch.store, batch, kKey, clock, never, reports, error) !=
            store::StoreStatus::kOk ||
        reports[0].result != store::AttemptResult::kRejected || !reports[0].daySearched) {
      state.SkipWithError(error.empty() ? "a wrong login was not searched" : error.c_str());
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
  for (const bool right : {true, false}) {
    const std::string verdict = right ? "right" : "wrong";
    benchmark::RegisterBenchmark(("Login/sqlite/token/" + verdict).c_str(),
                                 [right](benchmark::State& state) {
                                   quorvin::bench::login(state, 0, right);
                                 })
        ->UseRealTime();
    for (const int tokens : {1, 3, 10})
      benchmark::RegisterBenchmark(
          ("Login/sqlite/user/tokens:" + std::to_string(tokens) + "/" + verdict).c_str(),
          [tokens, right](benchmark::State& state) {
            quorvin::bench::login(state, tokens, right);
          })
          ->UseRealTime();
  }
  // A right login, then the first wrong one after it, searched for the
  // dialogue: a user's searches one day per token.
  benchmark::RegisterBenchmark("LoginThenDialogue/sqlite/token",
                               [](benchmark::State& state) {
                                 quorvin::bench::login(state, 0, true, true);
                               })
      ->UseRealTime();
  for (const int tokens : {1, 3, 10})
    benchmark::RegisterBenchmark(
        ("LoginThenDialogue/sqlite/user/tokens:" + std::to_string(tokens)).c_str(),
        [tokens](benchmark::State& state) { quorvin::bench::login(state, tokens, true, true); })
        ->UseRealTime();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
