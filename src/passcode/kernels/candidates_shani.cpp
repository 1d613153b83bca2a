// The SHA-NI kernel: the double SHA-256 of several candidates, one stream of
// round instructions each, interleaved so that the latency of one stream's
// rounds is filled by the others. Compiled with -msha -msse4.1.
#include <immintrin.h>

#include "passcode/kernels/kernels.h"
#include "passcode/kernels/passcode_lanes.h"

namespace quorvin {

namespace {

constexpr std::size_t kStreams = 4;
static_assert(kShaNiWidth % kStreams == 0 && kShaNiWidth <= kMaxBatchLanes);

// The state as the round instruction holds it: A, B, E, F from the top lane
// down, and C, D, G, H.
struct ShaState {
  __m128i abef;
  __m128i cdgh;
};

inline __m128i words(uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3) {
  return _mm_set_epi32(static_cast<int>(w3), static_cast<int>(w2), static_cast<int>(w1),
                       static_cast<int>(w0));
}

inline ShaState packState(const uint32_t v[8]) {
  return ShaState{words(v[5], v[4], v[1], v[0]), words(v[7], v[6], v[3], v[2])};
}

inline __m128i loadWords(const uint32_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Four rounds; |kw| holds K + W of those rounds.
inline void fourRounds(ShaState& s, __m128i kw) {
  const __m128i abef2 = _mm_sha256rnds2_epu32(s.cdgh, s.abef, kw);
  const __m128i abef4 = _mm_sha256rnds2_epu32(s.abef, abef2, _mm_shuffle_epi32(kw, 0x0E));
  s.cdgh = abef2;
  s.abef = abef4;
}

// Words 4j..4j + 3 of the schedule from the sixteen before them.
inline __m128i nextWords(__m128i x0, __m128i x1, __m128i x2, __m128i x3) {
  return _mm_sha256msg2_epu32(
      _mm_add_epi32(_mm_sha256msg1_epu32(x0, x1), _mm_alignr_epi8(x3, x2, 4)), x3);
}

// Rounds 4 * |firstQuad| to 63 of N streams over their schedules |x|, whose
// first 4 * max(firstQuad, 4) words are filled.
template <std::size_t N>
inline void compressStreams(ShaState (&s)[N], __m128i (*x)[16], int firstQuad) {
  for (int j = firstQuad; j < 16; ++j) {
    const __m128i k = loadWords(kLaneSha256K + 4 * j);
    _Pragma("GCC unroll 8") for (std::size_t n = 0; n < N; ++n) {
      if (j >= 4) x[n][j] = nextWords(x[n][j - 4], x[n][j - 3], x[n][j - 2], x[n][j - 1]);
      fourRounds(s[n], _mm_add_epi32(x[n][j], k));
    }
  }
}

struct Working {
  __m128i schedule[kStreams][16];
  uint32_t seedWords[8];
  uint32_t midstate[8];
  uint32_t counters[kStreams];
  uint32_t firstWords[kStreams];
};

// The first word of the second digest for N counters. Rounds 0..13 of the
// first compression read only seed and zero words: |w.midstate| holds them.
template <std::size_t N>
void streams(Working& w) {
  const ShaState mid = packState(w.midstate);
  const ShaState iv = packState(kLaneSha256Iv);
  ShaState s[N], h1[N];
  for (std::size_t n = 0; n < N; ++n) {
    // Rounds 14 and 15: word 14 is zero, word 15 the counter.
    const __m128i kw = words(kLaneSha256K[14], kLaneSha256K[15] + w.counters[n], 0, 0);
    s[n].abef = _mm_sha256rnds2_epu32(mid.cdgh, mid.abef, kw);
    s[n].cdgh = mid.abef;
    __m128i* x = w.schedule[n];
    x[0] = loadWords(w.seedWords);
    x[1] = loadWords(w.seedWords + 4);
    x[2] = _mm_setzero_si128();
    x[3] = words(0, 0, 0, w.counters[n]);
  }
  compressStreams<N>(s, w.schedule, 4);

  for (std::size_t n = 0; n < N; ++n) {
    s[n].abef = _mm_add_epi32(s[n].abef, iv.abef);
    s[n].cdgh = _mm_add_epi32(s[n].cdgh, iv.cdgh);
    h1[n] = s[n];
  }
  // The padding block: its K + W are constant.
  for (int j = 0; j < 16; ++j) {
    const __m128i kw = loadWords(kPaddingBlockRoundWords.kw + 4 * j);
    _Pragma("GCC unroll 8") for (std::size_t n = 0; n < N; ++n) fourRounds(s[n], kw);
  }

  for (std::size_t n = 0; n < N; ++n) {
    // The first digest becomes words 0..7, in order A..H.
    const __m128i abef = _mm_add_epi32(s[n].abef, h1[n].abef);
    const __m128i cdgh = _mm_add_epi32(s[n].cdgh, h1[n].cdgh);
    const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
    const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
    __m128i* x = w.schedule[n];
    x[0] = _mm_blend_epi16(feba, dchg, 0xF0);
    x[1] = _mm_alignr_epi8(dchg, feba, 8);
    x[2] = words(0x80000000, 0, 0, 0);
    x[3] = words(0, 0, 0, 256);
    s[n] = iv;
  }
  compressStreams<N>(s, w.schedule, 0);

  for (std::size_t n = 0; n < N; ++n)
    w.firstWords[n] = static_cast<uint32_t>(_mm_extract_epi32(s[n].abef, 3)) + kLaneSha256Iv[0];
}

}  // namespace

void passcodeCodesShaNi(uint32_t* codes, const uint8_t seed[kSeedSize], const int32_t* counters,
                        std::size_t count) {
  Working w;
  ScopedWipe<Working> wipe(w);
  seedWordsOf(w.seedWords, seed);
  firstRounds(w.midstate, w.seedWords, 14);
  for (std::size_t start = 0; start < count; start += kStreams) {
    const std::size_t n = count - start < kStreams ? count - start : kStreams;
    for (std::size_t i = 0; i < kStreams; ++i)
      w.counters[i] = static_cast<uint32_t>(counters[start + (i < n ? i : 0)]);
    if (n == 1)
      streams<1>(w);
    else
      streams<kStreams>(w);
    for (std::size_t i = 0; i < n; ++i) codes[start + i] = w.firstWords[i] % 100000000u;
  }
}

}  // namespace quorvin
