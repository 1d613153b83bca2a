#include "record/record_cipher.h"

#include <cstring>

#include "primitives/bigendian.h"
#include "primitives/secure.h"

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

}  // namespace

void encryptBlock(const RecordKey& key, uint32_t& y, uint32_t& z) {
  const uint32_t* k = key.words;
  uint32_t s = 0;
  for (int round = 0; round < kCipherRounds; ++round) {
    y += mix(z) + (z ^ s) + k[s & 3];
    s += kCipherDelta;
    z += mix(y) + (y ^ s) + k[(s >> 11) & 3];
  }
}

void decryptBlock(const RecordKey& key, uint32_t& y, uint32_t& z) {
  const uint32_t* k = key.words;
  uint32_t s = kDecryptStartSum;
  for (int round = 0; round < kCipherRounds; ++round) {
    z -= mix(y) + (y ^ s) + k[(s >> 11) & 3];
    s -= kCipherDelta;
    y -= mix(z) + (z ^ s) + k[s & 3];
  }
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

  for (int32_t j = 1, written = 0; written < toCopy; ++j) {
    decryptChained(key, ciphertext, j, plain);
    const int32_t take = toCopy - written < 8 ? toCopy - written : 8;
    std::memcpy(dst + written, plain, static_cast<std::size_t>(take));
    written += take;
  }
  secureWipe(plain, sizeof plain);
  return decrypted;
}

}  // namespace quorvin
