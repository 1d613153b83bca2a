// Lane operations of passcode_lanes.h for AVX-512: 16 lanes, and the three-input
// logic instruction for every round function. Include only from files
// compiled with -mavx512f -mavx512bw -mavx512vl.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace quorvin {
namespace {

struct Avx512Ops {
  typedef uint32_t V __attribute__((vector_size(64)));
  typedef int32_t SV __attribute__((vector_size(64)));
  typedef float FV __attribute__((vector_size(64)));
  static constexpr std::size_t kLanes = 16;

  template <int kTable>
  static V logic(V x, V y, V z) {
    return (V)_mm512_ternarylogic_epi32((__m512i)x, (__m512i)y, (__m512i)z, kTable);
  }
  static V ch(V x, V y, V z) { return logic<0xCA>(x, y, z); }
  static V maj(V x, V y, V z) { return logic<0xE8>(x, y, z); }
  static V xor3(V x, V y, V z) { return logic<0x96>(x, y, z); }
  static V md5I(V x, V y, V z) { return logic<0x39>(x, y, z); }
};

}  // namespace
}  // namespace quorvin
