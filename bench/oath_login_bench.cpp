// A login through the token store on SQLite for each kind of token, side by
// side in one run: a Quorvin token, a standard TOTP token and a standard HOTP
// token (SHA-1, 6 digits), each as the service runs a login (one attempt per
// transaction, the whole login window, the row rewritten and bound, an
// event). Accepted: the code the token shows; wrong: a code of the right
// shape that matches nothing, the common costly case. Each also as a front
// end sends it typed (store/typed_passcode.h): the store reads the token's
// record ahead to learn its shape, and splits the text by it.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/scratch_store.h"
#include "oath/hotp.h"
#include "oath/oath_token_kind.h"
#include "oath/totp.h"
#include "src/passcode/passcode_generator.h"
#include "src/primitives/hex.h"
#include "store/verification.h"

namespace quorvin::bench {
namespace {

constexpr int kTokens = 4096;
enum class Kind { kQuorvin, kTotp, kHotp };

oath::OathRecord oathRecord(Kind kind) {
  oath::OathRecord record;
  record.kind = kind == Kind::kHotp ? oath::OathKind::kHotp : oath::OathKind::kTotp;
  for (uint8_t i = 0; i < 20; ++i) record.secret[i] = static_cast<uint8_t>(i * 29 + 3);
  record.secretSize = 20;
  return record;
}

const char* prefixOf(Kind kind) {
  return kind == Kind::kQuorvin ? "q" : kind == Kind::kTotp ? "t" : "h";
}

bool setUp(ScratchStore& scratch, Kind kind) {
  return openScratchStore(scratch, [kind](const char* text, const store::TokenState& state) {
    std::vector<store::TokenEntry> entries;
    for (int i = 0; i < kTokens; ++i) {
      const std::string id = prefixOf(kind) + std::to_string(i);
      if (kind == Kind::kQuorvin) {
        entries.push_back({id, text, state});
      } else {
        const oath::OathRecord record = oathRecord(kind);
        entries.push_back({id, oath::sealForRow(kKey, record), oath::initialOathState(record)});
      }
    }
    return entries;
  });
}

void login(benchmark::State& state, Kind kind, bool right, bool typed) {
  oath::useOathTokenKind();
  ScratchStore scratch;
  if (!setUp(scratch, kind)) {
    state.SkipWithError("cannot make a scratch store");
    return;
  }
  const store::ThrottlePolicy never{0, 1, 1, 1};
  int64_t now = kClockSeconds;
  const Clock clock = fixedClock(&now);
  uint8_t plaintext[kRecordPlaintextSize];
  fillScratchPlaintext(plaintext);
  char seedHex[2 * kRecordSeedSize + 1];
  hexEncodeUpper(seedHex, plaintext + kSeedOffset, kRecordSeedSize);
  const oath::OathRecord record = oathRecord(kind);
  std::vector<uint64_t> counters(kTokens, 0);
  std::vector<store::AttemptReport> reports;
  std::string error;
  int next = 0;
  int64_t accepted = 0;
  for (auto _ : state) {
    const int i = next++ % kTokens;
    // Every token has had its code of this minute: the clock moves on.
    if (i == 0 && next > 1) now += 60;
    char code[kPasscodeTextSize] = {};
    if (!right) {
      std::snprintf(code, sizeof code, kind == Kind::kQuorvin ? "00000000" : "000000");
    } else if (kind == Kind::kQuorvin) {
      generatePasscode(code, seedHex, static_cast<int32_t>(now / 60), 0);
    } else if (kind == Kind::kTotp) {
      oath::totpCode(record.parameters, record.secret, record.secretSize, now, code);
    } else {
      oath::hotpCode(record.parameters.algorithm, 6, record.secret, record.secretSize,
                     counters[static_cast<std::size_t>(i)]++, code);
    }
    store::BatchAttempt attempt{prefixOf(kind) + std::to_string(i),
                                store::Attempt{ExportKind::kLogin, code, false, 0}};
    attempt.attempt.offerNextPasscode = true;
    attempt.attempt.typed = typed;
    if (store::verifyBatch(scratch.store, {attempt}, kKey, clock, never, reports, error) !=
        store::StoreStatus::kOk) {
      state.SkipWithError(error.c_str());
      break;
    }
    accepted += reports[0].result == store::AttemptResult::kAccepted;
  }
  state.counters["accepted"] =
      benchmark::Counter(static_cast<double>(accepted) / static_cast<double>(state.iterations()));
}

}  // namespace
}  // namespace quorvin::bench

int main(int argc, char** argv) {
  using quorvin::bench::Kind;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  for (const auto& [name, kind] : {std::pair{"quorvin", Kind::kQuorvin},
                                   std::pair{"totp", Kind::kTotp}, std::pair{"hotp", Kind::kHotp}})
    for (const bool right : {true, false})
      for (const bool typed : {false, true})
        benchmark::RegisterBenchmark(
            (std::string("Login/sqlite/") + name + (right ? "/accepted" : "/wrong") +
             (typed ? "/typed" : ""))
                .c_str(),
            [kind, right, typed](benchmark::State& state) {
              quorvin::bench::login(state, kind, right, typed);
            })
            ->UseRealTime();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
