// Compiled with -mavx2. Four vectors of 8 blocks go through the rounds side by
// side, so one block's serial rounds overlap the others'.
#include "src/record/record_cipher_avx2.h"

#include <cstring>

#include "src/primitives/secure.h"

namespace quorvin {

namespace {

typedef uint32_t V __attribute__((vector_size(32)));
constexpr std::size_t kLanes = 8;
constexpr std::size_t kVectors = 4;
constexpr std::size_t kChunk = kLanes * kVectors;

}  // namespace

void decryptBlocksAvx2(const RecordKey& key, uint32_t* y, uint32_t* z, std::size_t count) {
  const uint32_t* k = key.words;
  // Lanes past |count| decrypt zeros and are dropped.
  struct Working {
    V y[kVectors];
    V z[kVectors];
  } w;
  ScopedWipe<Working> wipe(w);
  for (std::size_t start = 0; start < count; start += kChunk) {
    const std::size_t n = count - start < kChunk ? count - start : kChunk;
    std::memset(&w, 0, sizeof w);
    std::memcpy(w.y, y + start, n * sizeof *y);
    std::memcpy(w.z, z + start, n * sizeof *z);
    uint32_t s = kCipherDelta * kCipherRounds;
    for (int round = 0; round < kCipherRounds; ++round) {
      const uint32_t kz = k[(s >> 11) & 3];
      for (std::size_t v = 0; v < kVectors; ++v)
        w.z[v] -= ((w.y[v] << 4) ^ (w.y[v] >> 5)) + (w.y[v] ^ s) + kz;
      s -= kCipherDelta;
      const uint32_t ky = k[s & 3];
      for (std::size_t v = 0; v < kVectors; ++v)
        w.y[v] -= ((w.z[v] << 4) ^ (w.z[v] >> 5)) + (w.z[v] ^ s) + ky;
    }
    std::memcpy(y + start, w.y, n * sizeof *y);
    std::memcpy(z + start, w.z, n * sizeof *z);
  }
}

}  // namespace quorvin
