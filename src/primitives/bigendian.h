// Big-endian integer codecs: the only way the library reads or writes a
// multi-byte integer inside a byte string, whatever the host's byte order.
#pragma once

#include <cstdint>

namespace quorvin {

inline void putU32BE(uint8_t* dst, uint32_t value) {
  dst[0] = static_cast<uint8_t>(value >> 24);
  dst[1] = static_cast<uint8_t>(value >> 16);
  dst[2] = static_cast<uint8_t>(value >> 8);
  dst[3] = static_cast<uint8_t>(value);
}

inline uint32_t getU32BE(const uint8_t* src, int32_t pos) {
  src += pos;
  return (uint32_t{src[0]} << 24) | (uint32_t{src[1]} << 16) |
         (uint32_t{src[2]} << 8) | uint32_t{src[3]};
}

inline void putU64BE(uint8_t* dst, uint64_t value) {
  putU32BE(dst, static_cast<uint32_t>(value >> 32));
  putU32BE(dst + 4, static_cast<uint32_t>(value));
}

inline uint64_t getU64BE(const uint8_t* src, int32_t pos) {
  return (uint64_t{getU32BE(src, pos)} << 32) | getU32BE(src, pos + 4);
}

}  // namespace quorvin
