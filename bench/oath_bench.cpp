// Standard OATH tokens' logins as the store will run them: open the sealed
// record, verify the typed code, seal the record again when accepted; for
// TOTP (window 1: 3 codes) and HOTP (look-ahead 10: 11 codes, and the 10
// behind for a wrong one), each hash. Beside them in the same run, the
// library's own Call/login_* are the baseline. Oath/21_codes sets the
// codes of one keyed HMAC beside OpenSSL's one-shot HMAC() a code.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "bench_support.h"
#include "oath/hotp.h"
#include "oath/oath_record_envelope.h"
#include "oath/oath_verify.h"
#include "oath/totp.h"

namespace quorvin::bench {
namespace {

constexpr int64_t kOathClock = 1798938689;

oath::OathRecord oathRecord(oath::OathKind kind, oath::OathAlgorithm algorithm) {
  oath::OathRecord r;
  r.kind = kind;
  r.parameters = {algorithm, 6, 30};
  r.secretSize = 32;
  std::memcpy(r.secret, kSeed, 32);
  if (kind == oath::OathKind::kHotp) r.counter = 1000;
  else r.lastStep = kOathClock / 30 - 10;
  return r;
}

void oathLogin(benchmark::State& state, oath::OathKind kind, oath::OathAlgorithm algorithm, bool accept) {
  const oath::OathRecord record = oathRecord(kind, algorithm);
  const std::string text = oath::sealOathRecordFresh(kKey, "bench", record);
  char code[oath::kCodeBufferSize] = "000000";
  if (accept) {
    const uint64_t counter = kind == oath::OathKind::kHotp ? record.counter : static_cast<uint64_t>(kOathClock / 30);
    oath::hotpCode(algorithm, 6, record.secret, record.secretSize, counter, code);
  }
  const oath::OathVerdict expected = accept ? oath::OathVerdict::kAccepted : oath::OathVerdict::kRejected;
  const auto once = [&] {
    oath::OathRecord opened;
    if (oath::openOathRecord(kKey, "bench", text, opened) != oath::OathOpenStatus::kOpened) return false;
    const oath::OathOutcome outcome = oath::verifyOathCode(opened, code, kOathClock, {});
    if (outcome.verdict == oath::OathVerdict::kAccepted)
      benchmark::DoNotOptimize(oath::sealOathRecordFresh(kKey, "bench", outcome.record));
    return outcome.verdict == expected;
  };
  if (!once()) {
    state.SkipWithError("unexpected verdict (a wrong code that matches?)");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(once());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// The 21 codes of an HOTP refusal (look-ahead 10 and the 10 behind): keyed
// once (hotpCodes), and by OpenSSL's one-shot HMAC() a code, which keys the
// HMAC afresh each time.
void twentyOneCodes(benchmark::State& state, bool batch) {
  uint64_t counters[21];
  for (uint64_t i = 0; i < 21; ++i) counters[i] = 990 + i;
  char codes[21][oath::kCodeBufferSize];
  for (auto _ : state) {
    if (batch) {
      benchmark::DoNotOptimize(oath::hotpCodes(oath::OathAlgorithm::kSha1, 6, kSeed, 32, counters, 21, codes));
    } else {
      for (int i = 0; i < 21; ++i) {
        uint8_t message[8], mac[EVP_MAX_MD_SIZE];
        for (int b = 0; b < 8; ++b) message[b] = static_cast<uint8_t>(counters[i] >> (56 - 8 * b));
        unsigned int size = 0;
        HMAC(EVP_sha1(), kSeed, 32, message, 8, mac, &size);
        const unsigned offset = mac[size - 1] & 15u;
        const uint32_t value = (uint32_t{mac[offset]} << 24 | uint32_t{mac[offset + 1]} << 16 |
                                uint32_t{mac[offset + 2]} << 8 | mac[offset + 3]) & 0x7FFFFFFFu;
        std::snprintf(codes[i], sizeof codes[i], "%06u", value % 1000000u);
      }
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 21);
}

}  // namespace

void registerOathBenchmarks() {
  benchmark::RegisterBenchmark("Oath/21_codes/keyed_once", twentyOneCodes, true);
  benchmark::RegisterBenchmark("Oath/21_codes/openssl_hmac_one_shot", twentyOneCodes, false);
  for (const oath::OathKind kind : {oath::OathKind::kTotp, oath::OathKind::kHotp}) {
    for (const oath::OathAlgorithm algorithm :
         {oath::OathAlgorithm::kSha1, oath::OathAlgorithm::kSha256, oath::OathAlgorithm::kSha512}) {
      for (const bool accept : {true, false}) {
        const std::string name = std::string("Oath/") + oath::kindName(kind) + (accept ? "_accept/" : "_reject/") +
                                 oath::algorithmName(algorithm);
        benchmark::RegisterBenchmark(name.c_str(), oathLogin, kind, algorithm, accept);
      }
    }
  }
}

}  // namespace quorvin::bench
