// The fixed work of every call, piece by piece: Base64 both ways, the SHA-256
// seal of the 272-byte record ciphertext (checked on open, made on seal), and
// the record cipher's decryption and encryption of 256 bytes.
#include <benchmark/benchmark.h>

#include <cstring>

#include "bench_support.h"
#include "src/primitives/base64.h"
#include "src/primitives/sha256.h"
#include "src/record/record_cipher.h"
#include "src/record/record_envelope.h"

namespace quorvin::bench {

namespace {

struct Buffers {
  uint8_t plaintext[kRecordPlaintextSize];
  uint8_t sealed[kSealedRecordSize];
  uint8_t decoded[kRecordDecodeBufferSize];
  char text[kRecordTextSize];
  Buffers() {
    fillPlaintext(plaintext);
    std::memset(sealed, 0, sizeof sealed);
    encryptChain(kKey, 12345, plaintext, kRecordPlaintextSize, sealed);
    base64Encode(sealed, kSealedRecordSize, text);
    text[kRecordTextLength] = '\0';
  }
};

void sealDigest(benchmark::State& state) {
  Buffers b;
  uint8_t digest[kSha256DigestSize];
  for (auto _ : state) {
    Sha256Context ctx;
    sha256Init(ctx);
    sha256Update(ctx, b.sealed, kRecordCiphertextSize);
    sha256Final(ctx, digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void decrypt(benchmark::State& state) {
  Buffers b;
  uint8_t out[kRecordPlaintextSize];
  for (auto _ : state) {
    benchmark::DoNotOptimize(decryptChain(kKey, b.sealed, kRecordCiphertextSize, out, sizeof out));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void encrypt(benchmark::State& state) {
  Buffers b;
  for (auto _ : state) {
    benchmark::DoNotOptimize(encryptChain(kKey, 12345, b.plaintext, kRecordPlaintextSize, b.sealed));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void base64Both(benchmark::State& state) {
  Buffers b;
  for (auto _ : state) {
    base64Decode(b.text, kRecordTextLength, b.decoded);
    base64Encode(b.decoded, kSealedRecordSize, b.text);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

}  // namespace

void registerFixedWorkBenchmarks() {
  benchmark::RegisterBenchmark("Fixed/sha256_272_bytes", sealDigest);
  benchmark::RegisterBenchmark("Fixed/decrypt_record", decrypt);
  benchmark::RegisterBenchmark("Fixed/encrypt_record", encrypt);
  benchmark::RegisterBenchmark("Fixed/base64_decode_and_encode", base64Both);
}

}  // namespace quorvin::bench
