#include "src/primitives/md5.h"

#include <cstring>

#include "src/primitives/block_stream.h"
#include "src/primitives/secure.h"

namespace quorvin {

namespace {

constexpr uint8_t kPadding[64] = {0x80};

inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

inline uint32_t getU32LE(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) |
         (uint32_t{p[3]} << 24);
}

inline void putU32LE(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

}  // namespace

void md5Compress(uint32_t state[4], const uint8_t block[64]) {
  uint32_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = getU32LE(block + 4 * i);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (int i = 0; i < 64; ++i) {
    uint32_t f;
    int g;
    if (i < 16) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (i < 32) {
      f = (d & b) | (~d & c);
      g = (5 * i + 1) & 15;
    } else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) & 15;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) & 15;
    }
    uint32_t next = b + rotl(a + f + kMd5StepConstants[i] + m[g], kMd5Rotations[i]);
    a = d; d = c; c = b; b = next;
  }
  state[0] += a; state[1] += b; state[2] += c; state[3] += d;
}

void md5Init(Md5Context& ctx) {
  std::memcpy(ctx.state, kMd5InitialState, sizeof ctx.state);
  ctx.bitCount[0] = 0;
  ctx.bitCount[1] = 0;
}

void md5Update(Md5Context& ctx, const uint8_t* data, uint32_t length) {
  uint32_t index = (ctx.bitCount[0] >> 3) & 63;
  ctx.bitCount[0] += length << 3;
  if (ctx.bitCount[0] < (length << 3)) ++ctx.bitCount[1];
  ctx.bitCount[1] += length >> 29;

  feedBlocks(ctx.buffer, index, data, length,
             [&ctx](const uint8_t* blocks, uint32_t count) {
               for (uint32_t i = 0; i < count; ++i) md5Compress(ctx.state, blocks + 64 * i);
             });
}

void md5Final(uint8_t digest[kMd5DigestSize], Md5Context& ctx) {
  uint8_t lengthBytes[8];
  putU32LE(lengthBytes, ctx.bitCount[0]);
  putU32LE(lengthBytes + 4, ctx.bitCount[1]);
  uint32_t index = (ctx.bitCount[0] >> 3) & 63;
  md5Update(ctx, kPadding, index < 56 ? 56 - index : 120 - index);
  md5Update(ctx, lengthBytes, 8);
  for (int i = 0; i < 4; ++i) putU32LE(digest + 4 * i, ctx.state[i]);
  secureWipe(&ctx, sizeof ctx);
}

}  // namespace quorvin
