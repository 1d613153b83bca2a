// The buffering shared by the streaming digests: bytes go through a 64-byte
// block buffer, whole blocks are compressed straight from the input.
#pragma once

#include <cstdint>
#include <cstring>

namespace quorvin {

// feedBlocks feeds |length| bytes of |data| to |compress| a block at a time,
// given that |buffer| already holds |index| (< 64) bytes of the open block.
template <typename Compress>
inline void feedBlocks(uint8_t buffer[64], uint32_t index, const uint8_t* data, uint32_t length,
                       Compress compress) {
  if (index > 0) {
    const uint32_t room = 64 - index;
    if (length < room) {
      if (length > 0) std::memcpy(buffer + index, data, length);
      return;
    }
    std::memcpy(buffer + index, data, room);
    compress(buffer);
    data += room;
    length -= room;
  }
  for (; length >= 64; data += 64, length -= 64) compress(data);
  if (length > 0) std::memcpy(buffer, data, length);
}

}  // namespace quorvin
