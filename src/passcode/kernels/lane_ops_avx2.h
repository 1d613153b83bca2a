// Lane operations of passcode_lanes.h for AVX2: 8 lanes, two-input logic only.
// Include only from files compiled with -mavx2.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvin {
namespace {

struct Avx2Ops {
  typedef uint32_t V __attribute__((vector_size(32)));
  typedef int32_t SV __attribute__((vector_size(32)));
  typedef float FV __attribute__((vector_size(32)));
  static constexpr std::size_t kLanes = 8;

  static V ch(V x, V y, V z) { return ((y ^ z) & x) ^ z; }
  static V maj(V x, V y, V z) { return (x & y) | ((x | y) & z); }
  static V xor3(V x, V y, V z) { return x ^ y ^ z; }
  static V md5I(V x, V y, V z) { return y ^ (x | ~z); }
};

}  // namespace
}  // namespace quorvin
