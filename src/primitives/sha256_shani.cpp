// Compiled with -msha -msse4.1.
#include "src/primitives/sha256_shani.h"

#include "src/primitives/sha256.h"
#include "src/primitives/sha256_shani_rounds.h"

namespace quorvin {

void sha256BlocksShaNi(uint32_t state[8], const uint8_t* blocks, std::size_t count) {
  // Message bytes are big-endian words.
  const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
  ShaState s = shaPackState(state);
  for (std::size_t i = 0; i < count; ++i, blocks += 64) {
    const ShaState before = s;
    __m128i x[4];
    for (int j = 0; j < 16; ++j) {
      __m128i w;
      if (j < 4) {
        w = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * j)), byteSwap);
      } else {
        w = shaNextWords(x[j & 3], x[(j + 1) & 3], x[(j + 2) & 3], x[(j + 3) & 3]);
      }
      x[j & 3] = w;
      shaFourRounds(s, _mm_add_epi32(w, shaLoadWords(kSha256RoundConstants + 4 * j)));
    }
    s = shaAdd(s, before);
  }
  __m128i abcd, efgh;
  shaUnpackState(s, abcd, efgh);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), abcd);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), efgh);
}

}  // namespace quorvin
