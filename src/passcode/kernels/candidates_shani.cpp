// The SHA-NI kernel: the double SHA-256 of several candidates, one stream of
// round instructions each, interleaved so that the latency of one stream's
// rounds is filled by the others. Compiled with -msha -msse4.1.
#include "src/passcode/kernels/kernels.h"
#include "src/passcode/kernels/passcode_lanes.h"
#include "src/primitives/sha256_shani_rounds.h"

namespace quorvin {

namespace {

constexpr std::size_t kStreams = 4;
static_assert(kShaNiWidth % kStreams == 0 && kShaNiWidth <= kMaxBatchLanes);

// Rounds 4 * |firstQuad| to 63 of N streams over their schedules |x|, whose
// first 4 * max(firstQuad, 4) words are filled.
template <std::size_t N>
inline void compressStreams(ShaState (&s)[N], __m128i (*x)[16], int firstQuad) {
  for (int j = firstQuad; j < 16; ++j) {
    const __m128i k = shaLoadWords(kSha256RoundConstants + 4 * j);
    _Pragma("GCC unroll 8") for (std::size_t n = 0; n < N; ++n) {
      if (j >= 4) x[n][j] = shaNextWords(x[n][j - 4], x[n][j - 3], x[n][j - 2], x[n][j - 1]);
      shaFourRounds(s[n], _mm_add_epi32(x[n][j], k));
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
  const ShaState mid = shaPackState(w.midstate);
  const ShaState iv = shaPackState(kSha256InitialState);
  ShaState s[N], h1[N];
  for (std::size_t n = 0; n < N; ++n) {
    // Rounds 14 and 15: word 14 is zero, word 15 the counter.
    const __m128i kw = shaWords(kSha256RoundConstants[14], kSha256RoundConstants[15] + w.counters[n], 0, 0);
    s[n].abef = _mm_sha256rnds2_epu32(mid.cdgh, mid.abef, kw);
    s[n].cdgh = mid.abef;
    __m128i* x = w.schedule[n];
    x[0] = shaLoadWords(w.seedWords);
    x[1] = shaLoadWords(w.seedWords + 4);
    x[2] = _mm_setzero_si128();
    x[3] = shaWords(0, 0, 0, w.counters[n]);
  }
  compressStreams<N>(s, w.schedule, 4);

  for (std::size_t n = 0; n < N; ++n) {
    s[n] = shaAdd(s[n], iv);
    h1[n] = s[n];
  }
  // The padding block: its K + W are constant.
  for (int j = 0; j < 16; ++j) {
    const __m128i kw = shaLoadWords(kPaddingBlockRoundWords.kw + 4 * j);
    _Pragma("GCC unroll 8") for (std::size_t n = 0; n < N; ++n) shaFourRounds(s[n], kw);
  }

  for (std::size_t n = 0; n < N; ++n) {
    // The first digest becomes words 0..7, in order A..H.
    __m128i* x = w.schedule[n];
    shaUnpackState(shaAdd(s[n], h1[n]), x[0], x[1]);
    x[2] = shaWords(0x80000000, 0, 0, 0);
    x[3] = shaWords(0, 0, 0, 256);
    s[n] = iv;
  }
  compressStreams<N>(s, w.schedule, 0);

  for (std::size_t n = 0; n < N; ++n)
    w.firstWords[n] = static_cast<uint32_t>(_mm_extract_epi32(s[n].abef, 3)) + kSha256InitialState[0];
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
