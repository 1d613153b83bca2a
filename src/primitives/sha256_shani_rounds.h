// SHA-256 rounds with the SHA-NI instructions, shared by the files compiled
// with -msha -msse4.1. Internal linkage on purpose: nothing here may be merged
// by the linker with code built for another processor. Include only from
// those files.
#pragma once

#include <immintrin.h>

#include <cstdint>

namespace quorvin {
namespace {

// The state as the round instruction holds it: A, B, E, F from the top lane
// down, and C, D, G, H.
struct ShaState {
  __m128i abef;
  __m128i cdgh;
};

inline __m128i shaWords(uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3) {
  return _mm_set_epi32(static_cast<int>(w3), static_cast<int>(w2), static_cast<int>(w1),
                       static_cast<int>(w0));
}

inline __m128i shaLoadWords(const uint32_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// shaPackState takes a..h in order.
inline ShaState shaPackState(const uint32_t v[8]) {
  return ShaState{shaWords(v[5], v[4], v[1], v[0]), shaWords(v[7], v[6], v[3], v[2])};
}

// shaUnpackState gives A..D and E..H, each in lane order.
inline void shaUnpackState(const ShaState& s, __m128i& abcd, __m128i& efgh) {
  const __m128i feba = _mm_shuffle_epi32(s.abef, 0x1B);
  const __m128i dchg = _mm_shuffle_epi32(s.cdgh, 0xB1);
  abcd = _mm_blend_epi16(feba, dchg, 0xF0);
  efgh = _mm_alignr_epi8(dchg, feba, 8);
}

inline ShaState shaAdd(const ShaState& x, const ShaState& y) {
  return ShaState{_mm_add_epi32(x.abef, y.abef), _mm_add_epi32(x.cdgh, y.cdgh)};
}

// Four rounds; |kw| holds K + W of those rounds.
inline void shaFourRounds(ShaState& s, __m128i kw) {
  const __m128i abef2 = _mm_sha256rnds2_epu32(s.cdgh, s.abef, kw);
  const __m128i abef4 = _mm_sha256rnds2_epu32(s.abef, abef2, _mm_shuffle_epi32(kw, 0x0E));
  s.cdgh = abef2;
  s.abef = abef4;
}

// Schedule words 4j..4j + 3 from the sixteen before them.
inline __m128i shaNextWords(__m128i x0, __m128i x1, __m128i x2, __m128i x3) {
  return _mm_sha256msg2_epu32(
      _mm_add_epi32(_mm_sha256msg1_epu32(x0, x1), _mm_alignr_epi8(x3, x2, 4)), x3);
}

}  // namespace
}  // namespace quorvin
