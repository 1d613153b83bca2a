#include "src/primitives/sha256.h"

#include <cstring>

#include "src/primitives/bigendian.h"
#include "src/primitives/block_stream.h"
#include "src/primitives/cpu_features.h"
#include "src/primitives/sha256_shani.h"

namespace quorvin {

namespace {

constexpr uint8_t kPadding[64] = {0x80};

inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Whole blocks of a streaming digest go through SHA-NI where it may be used.
void compressBlocks(uint32_t state[8], const uint8_t* data, uint32_t blocks) {
#if defined(QUORVIN_X86_KERNELS)
  if (usableCpuFeatures().sha) {
    sha256BlocksShaNi(state, data, blocks);
    return;
  }
#endif
  for (uint32_t i = 0; i < blocks; ++i) sha256Compress(state, data + 64 * i);
}

}  // namespace

void sha256Compress(uint32_t state[8], const uint8_t block[kSha256BlockSize]) {
  uint32_t w[64];
  for (int i = 0; i < 16; ++i) w[i] = getU32BE(block, 4 * i);
  for (int i = 16; i < 64; ++i) {
    uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
  for (int i = 0; i < 64; ++i) {
    uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) +
                  ((e & f) ^ (~e & g)) + kSha256RoundConstants[i] + w[i];
    uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) +
                  ((a & b) ^ (a & c) ^ (b & c));
    h = g; g = f; f = e; e = d + t1;
    d = c; c = b; b = a; a = t1 + t2;
  }
  state[0] += a; state[1] += b; state[2] += c; state[3] += d;
  state[4] += e; state[5] += f; state[6] += g; state[7] += h;
}

void sha256Init(Sha256Context& ctx) {
  ctx.countLow = 0;
  ctx.countHigh = 0;
  std::memcpy(ctx.state, kSha256InitialState, sizeof ctx.state);
}

void sha256Update(Sha256Context& ctx, const uint8_t* data, uint32_t length) {
  if (length == 0) return;
  uint32_t index = ctx.countLow & 63;
  ctx.countLow += length;
  if (ctx.countLow < length) ++ctx.countHigh;

  feedBlocks(ctx.buffer, index, data, length,
             [&ctx](const uint8_t* blocks, uint32_t count) { compressBlocks(ctx.state, blocks, count); });
}

void sha256Final(Sha256Context& ctx, uint8_t digest[kSha256DigestSize]) {
  uint8_t lengthBytes[8];
  putU32BE(lengthBytes, (ctx.countHigh << 3) | (ctx.countLow >> 29));
  putU32BE(lengthBytes + 4, ctx.countLow << 3);
  uint32_t index = ctx.countLow & 63;
  sha256Update(ctx, kPadding, index < 56 ? 56 - index : 120 - index);
  sha256Update(ctx, lengthBytes, 8);
  for (int i = 0; i < 8; ++i) putU32BE(digest + 4 * i, ctx.state[i]);
}

}  // namespace quorvin
