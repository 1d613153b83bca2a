// Candidate passcodes many lanes at a time, written once over an abstract lane
// type and compiled by each vector kernel file with its own instruction set.
//
// For one seed and many counters the passcode block differs only in its last
// word, so work shared by every lane is done once per batch in scalar code:
// the first 16 rounds of the first compression (they read seed and zero words,
// and the counter enters round 15 as a plain addition to a and e) and the
// whole message schedule of the second, a constant padding block. The third
// compression, over the 32-byte first digest, only needs its first state word.
//
// Everything here has internal linkage on purpose: every kernel file compiles
// its own copy with its own flags, and the linker must never pick a copy built
// for one processor to serve another. Include this only from kernel files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "src/primitives/md5.h"
#include "src/primitives/secure.h"
#include "src/primitives/sha256.h"

namespace quorvin {
namespace {

constexpr uint32_t rotr32(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
constexpr uint32_t bigSigma0(uint32_t x) { return rotr32(x, 2) ^ rotr32(x, 13) ^ rotr32(x, 22); }
constexpr uint32_t bigSigma1(uint32_t x) { return rotr32(x, 6) ^ rotr32(x, 11) ^ rotr32(x, 25); }
constexpr uint32_t smallSigma0(uint32_t x) { return rotr32(x, 7) ^ rotr32(x, 18) ^ (x >> 3); }
constexpr uint32_t smallSigma1(uint32_t x) { return rotr32(x, 17) ^ rotr32(x, 19) ^ (x >> 10); }

// K + W for every round of the second block of a 64-byte message: 0x80, zeros
// and the length of 512 bits. The block is the same for every passcode.
struct RoundWords {
  uint32_t kw[64];
};

constexpr RoundWords paddingBlockRoundWords() {
  uint32_t w[64] = {0x80000000};
  w[15] = 512;
  for (int t = 16; t < 64; ++t)
    w[t] = smallSigma1(w[t - 2]) + w[t - 7] + smallSigma0(w[t - 15]) + w[t - 16];
  RoundWords r{};
  for (int t = 0; t < 64; ++t) r.kw[t] = kSha256RoundConstants[t] + w[t];
  return r;
}

constexpr RoundWords kPaddingBlockRoundWords = paddingBlockRoundWords();

// What a batch shares: the seed's schedule words W0..W7 and the working
// variables after round 15 of the first compression less the counter, which
// round 15 adds to a and e alone.
struct SeedMidstate {
  uint32_t seedWords[8];
  uint32_t a, b, c, d, e, f, g, h;
};

// seedWordsOf reads the seed as the first eight schedule words, big-endian.
inline void seedWordsOf(uint32_t words[8], const uint8_t seed[32]) {
  for (int i = 0; i < 8; ++i) {
    uint32_t word;
    std::memcpy(&word, seed + 4 * i, 4);
    words[i] = __builtin_bswap32(word);
  }
}

// firstRounds runs rounds 0..|rounds| - 1 (at most 16) of the first
// compression from the initial value into |v| (a..h), with word 15 taken as 0.
inline void firstRounds(uint32_t v[8], const uint32_t seedWords[8], int rounds) {
  uint32_t a = kSha256InitialState[0], b = kSha256InitialState[1], c = kSha256InitialState[2], d = kSha256InitialState[3];
  uint32_t e = kSha256InitialState[4], f = kSha256InitialState[5], g = kSha256InitialState[6], h = kSha256InitialState[7];
  for (int t = 0; t < rounds; ++t) {
    // Words 8..14 are zero.
    const uint32_t w = t < 8 ? seedWords[t] : 0;
    const uint32_t t1 = h + bigSigma1(e) + ((e & f) ^ (~e & g)) + kSha256RoundConstants[t] + w;
    const uint32_t t2 = bigSigma0(a) + ((a & b) ^ (a & c) ^ (b & c));
    h = g; g = f; f = e; e = d + t1;
    d = c; c = b; b = a; a = t1 + t2;
  }
  v[0] = a; v[1] = b; v[2] = c; v[3] = d; v[4] = e; v[5] = f; v[6] = g; v[7] = h;
}

inline void seedMidstate(SeedMidstate& m, const uint8_t seed[32]) {
  seedWordsOf(m.seedWords, seed);
  uint32_t v[8];
  firstRounds(v, m.seedWords, 16);
  m.a = v[0]; m.b = v[1]; m.c = v[2]; m.d = v[3]; m.e = v[4]; m.f = v[5]; m.g = v[6]; m.h = v[7];
  secureWipe(v, sizeof v);
}

// The lane operations a kernel file supplies, over its vector type V of kLanes
// 32-bit lanes (GCC vector extensions, so + ^ & | >> << work lane-wise):
//   static V ch(V x, V y, V z);    x ? y : z, bit by bit
//   static V maj(V x, V y, V z);   majority
//   static V xor3(V x, V y, V z);
//   static V md5I(V x, V y, V z);  y ^ (x | ~z), MD5's fourth round function
template <class Ops>
struct Lanes {
  using V = typename Ops::V;
  static constexpr std::size_t kLanes = Ops::kLanes;

  static V splat(uint32_t x) { return V{} + x; }
  template <int N>
  static V rotr(V x) { return (x >> N) | (x << (32 - N)); }
  static V bigS0(V x) { return Ops::xor3(rotr<2>(x), rotr<13>(x), rotr<22>(x)); }
  static V bigS1(V x) { return Ops::xor3(rotr<6>(x), rotr<11>(x), rotr<25>(x)); }
  static V smallS0(V x) { return Ops::xor3(rotr<7>(x), rotr<18>(x), x >> 3); }
  static V smallS1(V x) { return Ops::xor3(rotr<17>(x), rotr<19>(x), x >> 10); }
};

// One SHA-256 round on G independent groups; the caller rotates the names.
#define QUORVIN_LANE_ROUND(a, b, c, d, e, f, g, h, kw)                     \
  _Pragma("GCC unroll 4") for (std::size_t q = 0; q < G; ++q) {           \
    const V t1 = h[q] + L::bigS1(e[q]) + Ops::ch(e[q], f[q], g[q]) + (kw); \
    d[q] += t1;                                                            \
    h[q] = t1 + L::bigS0(a[q]) + Ops::maj(a[q], b[q], c[q]);               \
  }

#define QUORVIN_LANE_EIGHT_ROUNDS(t, kwOf)                    \
  QUORVIN_LANE_ROUND(a, b, c, d, e, f, g, h, kwOf((t) + 0))   \
  QUORVIN_LANE_ROUND(h, a, b, c, d, e, f, g, kwOf((t) + 1))   \
  QUORVIN_LANE_ROUND(g, h, a, b, c, d, e, f, kwOf((t) + 2))   \
  QUORVIN_LANE_ROUND(f, g, h, a, b, c, d, e, kwOf((t) + 3))   \
  QUORVIN_LANE_ROUND(e, f, g, h, a, b, c, d, kwOf((t) + 4))   \
  QUORVIN_LANE_ROUND(d, e, f, g, h, a, b, c, kwOf((t) + 5))   \
  QUORVIN_LANE_ROUND(c, d, e, f, g, h, a, b, kwOf((t) + 6))   \
  QUORVIN_LANE_ROUND(b, c, d, e, f, g, h, a, kwOf((t) + 7))

// nextWord computes schedule word |t| (16 or more) in the ring |w| of the last
// sixteen, stores it there and returns it.
template <class Ops>
[[gnu::always_inline]] inline typename Ops::V nextWord(typename Ops::V* w, int t) {
  using L = Lanes<Ops>;
  const typename Ops::V x =
      L::smallS1(w[(t - 2) & 15]) + w[(t - 7) & 15] + L::smallS0(w[(t - 15) & 15]) + w[t & 15];
  w[t & 15] = x;
  return x;
}

// passcodeCodesLanes writes into |firstWords| (G * kLanes entries) the first
// word of the second digest for each of the G * kLanes |counters|. |schedule|
// (G rings of sixteen words) is working storage that the caller wipes: it
// holds the first digest and values derived from the seed.
template <class Ops, std::size_t G>
void passcodeCodesLanes(uint32_t* firstWords, const SeedMidstate& m, const uint32_t* counters,
                        typename Ops::V (*schedule)[16]) {
  using L = Lanes<Ops>;
  using V = typename Ops::V;
  constexpr std::size_t kLanes = Ops::kLanes;
  V a[G], b[G], c[G], d[G], e[G], f[G], g[G], h[G];

  // First compression, from round 16 on. Each lane's counter is word 15.
  for (std::size_t q = 0; q < G; ++q) {
    V counter;
    std::memcpy(&counter, counters + q * kLanes, sizeof counter);
    V* w = schedule[q];
    for (int t = 0; t < 8; ++t) w[t] = L::splat(m.seedWords[t]);
    for (int t = 8; t < 15; ++t) w[t] = V{};
    w[15] = counter;
    a[q] = L::splat(m.a) + counter;
    e[q] = L::splat(m.e) + counter;
    b[q] = L::splat(m.b); c[q] = L::splat(m.c); d[q] = L::splat(m.d);
    f[q] = L::splat(m.f); g[q] = L::splat(m.g); h[q] = L::splat(m.h);
  }
#define QUORVIN_KW_NEXT(t) (nextWord<Ops>(schedule[q], t) + kSha256RoundConstants[t])
#define QUORVIN_KW_GIVEN(t) (schedule[q][t] + kSha256RoundConstants[t])
  for (int t = 16; t < 64; t += 8) { QUORVIN_LANE_EIGHT_ROUNDS(t, QUORVIN_KW_NEXT) }

  // Second compression: the padding block, whose schedule is constant.
  V h0[G][8];
  for (std::size_t q = 0; q < G; ++q) {
    a[q] += kSha256InitialState[0]; b[q] += kSha256InitialState[1]; c[q] += kSha256InitialState[2];
    d[q] += kSha256InitialState[3]; e[q] += kSha256InitialState[4]; f[q] += kSha256InitialState[5];
    g[q] += kSha256InitialState[6]; h[q] += kSha256InitialState[7];
    h0[q][0] = a[q]; h0[q][1] = b[q]; h0[q][2] = c[q]; h0[q][3] = d[q];
    h0[q][4] = e[q]; h0[q][5] = f[q]; h0[q][6] = g[q]; h0[q][7] = h[q];
  }
#define QUORVIN_KW_PADDING(t) kPaddingBlockRoundWords.kw[t]
  for (int t = 0; t < 64; t += 8) { QUORVIN_LANE_EIGHT_ROUNDS(t, QUORVIN_KW_PADDING) }
#undef QUORVIN_KW_PADDING

  // Third compression: the first digest, 0x80, zeros and a length of 256 bits.
  for (std::size_t q = 0; q < G; ++q) {
    V* w = schedule[q];
    w[0] = h0[q][0] + a[q]; w[1] = h0[q][1] + b[q]; w[2] = h0[q][2] + c[q]; w[3] = h0[q][3] + d[q];
    w[4] = h0[q][4] + e[q]; w[5] = h0[q][5] + f[q]; w[6] = h0[q][6] + g[q]; w[7] = h0[q][7] + h[q];
    w[8] = L::splat(0x80000000);
    for (int t = 9; t < 15; ++t) w[t] = V{};
    w[15] = L::splat(256);
    a[q] = L::splat(kSha256InitialState[0]); b[q] = L::splat(kSha256InitialState[1]);
    c[q] = L::splat(kSha256InitialState[2]); d[q] = L::splat(kSha256InitialState[3]);
    e[q] = L::splat(kSha256InitialState[4]); f[q] = L::splat(kSha256InitialState[5]);
    g[q] = L::splat(kSha256InitialState[6]); h[q] = L::splat(kSha256InitialState[7]);
  }
  for (int t = 0; t < 16; t += 8) { QUORVIN_LANE_EIGHT_ROUNDS(t, QUORVIN_KW_GIVEN) }
  for (int t = 16; t < 64; t += 8) { QUORVIN_LANE_EIGHT_ROUNDS(t, QUORVIN_KW_NEXT) }
#undef QUORVIN_KW_GIVEN
#undef QUORVIN_KW_NEXT

  for (std::size_t q = 0; q < G; ++q) {
    const V first = a[q] + kSha256InitialState[0];
    std::memcpy(firstWords + q * kLanes, &first, sizeof first);
  }
}

#undef QUORVIN_LANE_EIGHT_ROUNDS
#undef QUORVIN_LANE_ROUND

// ---- The hashed form: MD5 of the 8 digits, one block per lane. ----

constexpr int md5WordIndex(int i) {
  return i < 16 ? i : i < 32 ? (5 * i + 1) & 15 : i < 48 ? (3 * i + 5) & 15 : (7 * i) & 15;
}

// The block of an 8-character message: words 0 and 1 hold the digits, then
// 0x80, zeros and the length of 64 bits in word 14. Only words 0 and 1 vary.
constexpr uint32_t md5ConstantWord(int index) {
  return index == 2 ? 0x80u : index == 14 ? 64u : 0u;
}

// digitWords writes the ASCII digits of |codes| (each below 10^8) as MD5 reads
// them: |low| holds digits 1..4 (the first in its low byte), |high| digits 5..8.
template <class Ops>
[[gnu::always_inline]] inline void digitWords(typename Ops::V& low, typename Ops::V& high,
                                             typename Ops::V codes) {
  using V = typename Ops::V;
  using SV = typename Ops::SV;
  using FV = typename Ops::FV;
  // The quotient by 10^4 through single precision is off by at most one
  // (whatever the rounding mode), then corrected exactly.
  const FV estimate = __builtin_convertvector((SV)codes, FV) * 1e-4f;
  V upper = (V)__builtin_convertvector(estimate, SV);
  V lower = codes - upper * 10000u;
  const V below = (V)((SV)lower < 0);
  upper += below;
  lower += below & 10000u;
  const V above = (V)(lower >= 10000u);
  upper -= above;
  lower -= above & 10000u;
  // Two digits x (below 100) packed as tens | ones << 8: tens = x * 103 >> 10
  // is exact below 100, and x << 8 - tens * (10 << 8 - 1) leaves that pair.
  const auto pairs = [](V x) {
    const V hundreds = (x * 5243u) >> 19;  // exact below 10^4
    const V rest = x - hundreds * 100u;
    const V tensHi = (hundreds * 103u) >> 10;
    const V tensLo = (rest * 103u) >> 10;
    return ((hundreds << 8) - tensHi * 2559u) + (((rest << 8) - tensLo * 2559u) << 16);
  };
  low = pairs(upper) + 0x30303030u;
  high = pairs(lower) + 0x30303030u;
}

template <class Ops, std::size_t G, int I>
[[gnu::always_inline]] inline void md5Step(typename Ops::V (&s)[4][G],
                                          const typename Ops::V (&low)[G],
                                          const typename Ops::V (&high)[G]) {
  using V = typename Ops::V;
  constexpr int r = (4 - I % 4) % 4;  // the register that plays a in this step
  constexpr int word = md5WordIndex(I);
  constexpr uint32_t km = kMd5StepConstants[I] + md5ConstantWord(word);
  constexpr int shift = kMd5Rotations[I];
  _Pragma("GCC unroll 4") for (std::size_t q = 0; q < G; ++q) {
    V& a = s[r][q];
    const V b = s[(r + 1) % 4][q], c = s[(r + 2) % 4][q], d = s[(r + 3) % 4][q];
    V x;
    if constexpr (I == 0) {
      // The state is still the initial value: fold it with the constants.
      constexpr uint32_t b0 = kMd5InitialState[1], c0 = kMd5InitialState[2], d0 = kMd5InitialState[3];
      x = low[q] + (kMd5InitialState[0] + ((b0 & c0) | (~b0 & d0)) + km);
    } else {
      V fn;
      if constexpr (I < 16) fn = Ops::ch(b, c, d);
      else if constexpr (I < 32) fn = Ops::ch(d, b, c);
      else if constexpr (I < 48) fn = Ops::xor3(b, c, d);
      else fn = Ops::md5I(b, c, d);
      x = a + fn + km;
      if constexpr (word == 0) x += low[q];
      if constexpr (word == 1) x += high[q];
    }
    a = b + ((x << shift) | (x >> (32 - shift)));
  }
}

template <class Ops, std::size_t G, int... I>
[[gnu::always_inline]] inline void md5Steps(typename Ops::V (&s)[4][G],
                                           const typename Ops::V (&low)[G],
                                           const typename Ops::V (&high)[G],
                                           std::integer_sequence<int, I...>) {
  (md5Step<Ops, G, I>(s, low, high), ...);
}

// passcodeHashesLanes writes into |digests| the MD5 of the 8-digit text of each
// of the G * kLanes |codes| (each below 10^8). |words| (G entries) is working
// storage that the caller wipes.
template <class Ops, std::size_t G>
void passcodeHashesLanes(uint8_t (*digests)[16], const uint32_t* codes,
                         uint32_t (*words)[4][Ops::kLanes]) {
  using V = typename Ops::V;
  constexpr std::size_t kLanes = Ops::kLanes;
  V low[G], high[G], s[4][G];
  for (std::size_t q = 0; q < G; ++q) {
    V code;
    std::memcpy(&code, codes + q * kLanes, sizeof code);
    digitWords<Ops>(low[q], high[q], code);
    for (int i = 0; i < 4; ++i) s[i][q] = V{} + kMd5InitialState[i];
  }
  md5Steps<Ops, G>(s, low, high, std::make_integer_sequence<int, 64>{});
  for (std::size_t q = 0; q < G; ++q) {
    for (int i = 0; i < 4; ++i) {
      const V word = s[i][q] + kMd5InitialState[i];
      std::memcpy(words[q][i], &word, sizeof word);
    }
    // The digest is the state words little-endian, this processor's order.
    for (std::size_t lane = 0; lane < kLanes; ++lane)
      for (int i = 0; i < 4; ++i)
        std::memcpy(digests[q * kLanes + lane] + 4 * i, &words[q][i][lane], 4);
  }
}

// ---- Entry points: partial batches, group count, code values. ----

// passcodeCodesBatch writes the code value of each of the |count| (1 to
// G * kLanes) counters into |codes|. Lanes past |count| repeat the first
// counter and are dropped; a batch that fits one group runs one group.
template <class Ops, std::size_t G>
void passcodeCodesBatch(uint32_t* codes, const uint8_t seed[32], const int32_t* counters,
                        std::size_t count) {
  constexpr std::size_t kWidth = G * Ops::kLanes;
  struct Working {
    typename Ops::V schedule[G][16];
    SeedMidstate midstate;
    uint32_t counters[kWidth];
    uint32_t firstWords[kWidth];
  } w;
  ScopedWipe<Working> wipe(w);
  seedMidstate(w.midstate, seed);
  for (std::size_t i = 0; i < kWidth; ++i)
    w.counters[i] = static_cast<uint32_t>(counters[i < count ? i : 0]);
  if (count <= Ops::kLanes)
    passcodeCodesLanes<Ops, 1>(w.firstWords, w.midstate, w.counters, w.schedule);
  else
    passcodeCodesLanes<Ops, G>(w.firstWords, w.midstate, w.counters, w.schedule);
  for (std::size_t i = 0; i < count; ++i) codes[i] = w.firstWords[i] % 100000000u;
}

// passcodeHashesBatch writes into |hashes| the MD5 of the 8-digit text of each
// of the |count| |codes|, G * kLanes at a time.
template <class Ops, std::size_t G>
void passcodeHashesBatch(uint8_t (*hashes)[16], const uint32_t* codes, std::size_t count) {
  constexpr std::size_t kWidth = G * Ops::kLanes;
  struct Working {
    uint32_t words[G][4][Ops::kLanes];
    uint32_t codes[kWidth];
    uint8_t digests[kWidth][16];
  } w;
  ScopedWipe<Working> wipe(w);
  for (std::size_t start = 0; start < count; start += kWidth) {
    const std::size_t n = count - start < kWidth ? count - start : kWidth;
    for (std::size_t i = 0; i < kWidth; ++i) w.codes[i] = codes[start + (i < n ? i : 0)];
    if (n <= Ops::kLanes)
      passcodeHashesLanes<Ops, 1>(w.digests, w.codes, w.words);
    else
      passcodeHashesLanes<Ops, G>(w.digests, w.codes, w.words);
    std::memcpy(hashes + start, w.digests, n * sizeof w.digests[0]);
  }
}

}  // namespace
}  // namespace quorvin
