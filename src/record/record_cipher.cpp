#include "src/record/record_cipher.h"

#include <cstring>

#include "src/primitives/bigendian.h"
#include "src/primitives/cpu_features.h"
#include "src/primitives/secure.h"

#if defined(QUORVIN_X86_KERNELS)
#include "src/record/record_cipher_avx2.h"
#endif

namespace quorvin {

namespace {

constexpr uint32_t kDecryptStartSum = kCipherDelta * kCipherRounds;  // 0xE3779B90

inline uint32_t mix(uint32_t x) { return (x << 4) ^ (x >> 5); }

// Decrypts ciphertext block |j| (1 or more) and chains it with block j - 1.
void decryptChained(const RecordKey& key, const uint8_t* ciphertext, int32_t j,
                    uint8_t out[kCipherBlockSize]) {
  uint32_t y = getU32BE(ciphertext, 8 * j);
  uint32_t z = getU32BE(ciphertext, 8 * j + 4);
  decryptBlock(key, y, z);
  putU32BE(out, y ^ getU32BE(ciphertext, 8 * (j - 1)));
  putU32BE(out + 4, z ^ getU32BE(ciphertext, 8 * (j - 1) + 4));
}

// Blocks decrypted in one go: a whole record's.
constexpr int32_t kBlocksAtOnce = 32;

// Decrypts |count| (at most kBlocksAtOnce) independent blocks in place.
void decryptBlocks(const RecordKey& key, uint32_t* y, uint32_t* z, int32_t count) {
#if defined(QUORVIN_X86_KERNELS)
  if (usableCpuFeatures().avx2) {
    decryptBlocksAvx2(key, y, z, static_cast<std::size_t>(count));
    return;
  }
#endif
  for (int32_t i = 0; i < count; ++i) decryptBlock(key, y[i], z[i]);
}

// Decrypts ciphertext blocks |first| (1 or more) to |first| + |count| - 1, each
// chained with the block before it, into |out|: CBC decryption needs nothing
// of the other plaintext blocks, so all of them are decrypted side by side.
void decryptChainedBlocks(const RecordKey& key, const uint8_t* ciphertext, int32_t first,
                          int32_t count, uint8_t* out) {
  struct Working {
    uint32_t y[kBlocksAtOnce];
    uint32_t z[kBlocksAtOnce];
  } w;
  ScopedWipe<Working> wipe(w);
  for (int32_t i = 0; i < count; ++i) {
    w.y[i] = getU32BE(ciphertext, 8 * (first + i));
    w.z[i] = getU32BE(ciphertext, 8 * (first + i) + 4);
  }
  decryptBlocks(key, w.y, w.z, count);
  for (int32_t i = 0; i < count; ++i) {
    putU32BE(out + 8 * i, w.y[i] ^ getU32BE(ciphertext, 8 * (first + i - 1)));
    putU32BE(out + 8 * i + 4, w.z[i] ^ getU32BE(ciphertext, 8 * (first + i - 1) + 4));
  }
}

}  // namespace

// Both block functions work on locals: |y| and |z| could alias the key words,
// and the compiler would store and reload them in every half-round, on the
// chain that makes CBC encryption serial.
void encryptBlock(const RecordKey& key, uint32_t& y, uint32_t& z) {
  const uint32_t* k = key.words;
  uint32_t v0 = y, v1 = z;
  uint32_t s = 0;
  // v0 + k + (v1 ^ s) is ready one instruction after v1, mix(v1) two: added
  // in that order, each half-round waits three instructions for the other.
  // The empty asm keeps the compiler from moving the key word back onto the
  // chain.
  for (int round = 0; round < kCipherRounds; ++round) {
    uint32_t early = v0 + k[s & 3];
    __asm__("" : "+r"(early));
    v0 = (early + (v1 ^ s)) + mix(v1);
    s += kCipherDelta;
    early = v1 + k[(s >> 11) & 3];
    __asm__("" : "+r"(early));
    v1 = (early + (v0 ^ s)) + mix(v0);
  }
  y = v0;
  z = v1;
}

void decryptBlock(const RecordKey& key, uint32_t& y, uint32_t& z) {
  const uint32_t* k = key.words;
  uint32_t v0 = y, v1 = z;
  uint32_t s = kDecryptStartSum;
  for (int round = 0; round < kCipherRounds; ++round) {
    uint32_t early = v1 - k[(s >> 11) & 3];
    __asm__("" : "+r"(early));
    v1 = (early - (v0 ^ s)) - mix(v0);
    s -= kCipherDelta;
    early = v0 - k[s & 3];
    __asm__("" : "+r"(early));
    v0 = (early - (v1 ^ s)) - mix(v1);
  }
  y = v0;
  z = v1;
}

uint32_t ivValueOf(uint32_t clockSeconds) {
  return ((clockSeconds * 214013u + 2531011u) >> 16) & 0x7FFF;
}

int32_t encryptChain(const RecordKey& key, uint32_t clockSeconds, const uint8_t* plaintext,
                     int32_t length, uint8_t* out) {
  const int32_t blocks = length < 0 ? 0 : length / 8;
  const int32_t leftover = length < 0 ? 0 : length % 8;
  const uint32_t iv = ivValueOf(clockSeconds);
  uint32_t previousY = iv, previousZ = iv;
  putU32BE(out, iv);
  putU32BE(out + 4, iv);

  uint8_t padding[kCipherBlockSize] = {};
  for (int32_t j = 0; j <= blocks; ++j) {
    const uint8_t* source = plaintext + 8 * j;
    if (j == blocks) {
      if (leftover > 0) std::memcpy(padding, source, static_cast<std::size_t>(leftover));
      padding[7] = static_cast<uint8_t>(8 - leftover);
      source = padding;
    }
    uint32_t y = getU32BE(source, 0) ^ previousY;
    uint32_t z = getU32BE(source, 4) ^ previousZ;
    encryptBlock(key, y, z);
    putU32BE(out + 8 * (j + 1), y);
    putU32BE(out + 8 * (j + 1) + 4, z);
    previousY = y;
    previousZ = z;
  }
  secureWipe(padding, sizeof padding);
  return 8 * blocks + 16;
}

void decryptPaddingBlock(const RecordKey& key, const uint8_t* ciphertext, int32_t length,
                         uint8_t padding[kCipherBlockSize]) {
  decryptChained(key, ciphertext, length / 8 - 1, padding);
}

int32_t decryptChain(const RecordKey& key, const uint8_t* ciphertext, int32_t length,
                     uint8_t* dst, int32_t capacity) {
  const int32_t blocks = length < 0 ? 0 : length / 8;
  if (blocks < 2) return 0;

  // CBC decryption reaches any block directly, so the length can be read from
  // the padding block before anything is copied out.
  uint8_t plain[kCipherBlockSize];
  decryptChained(key, ciphertext, blocks - 1, plain);
  const int32_t total = 8 * (blocks - 1);
  const int32_t decrypted = total - (plain[7] & 15);
  const int32_t toCopy = decrypted < capacity ? decrypted : capacity;

  secureWipe(plain, sizeof plain);

  uint8_t chunk[kCipherBlockSize * kBlocksAtOnce];
  const int32_t needed = toCopy > 0 ? (toCopy + 7) / 8 : 0;
  for (int32_t first = 1, written = 0; written < toCopy; first += kBlocksAtOnce) {
    const int32_t count = needed - (first - 1) < kBlocksAtOnce ? needed - (first - 1) : kBlocksAtOnce;
    decryptChainedBlocks(key, ciphertext, first, count, chunk);
    const int32_t take = toCopy - written < 8 * count ? toCopy - written : 8 * count;
    std::memcpy(dst + written, chunk, static_cast<std::size_t>(take));
    written += take;
  }
  secureWipe(chunk, sizeof chunk);
  return decrypted;
}

}  // namespace quorvin
