// The buffering shared by the streaming digests: bytes go through a 64-byte
// block buffer, runs of whole blocks are compressed straight from the input.
#pragma once

#include <cstdint>
#include <cstring>

namespace quorvin {

// feedBlocks feeds |length| bytes of |data| to |compress|(blocks, count),
// given that |buffer| already holds |index| (< 64) bytes of the open block.
// A run of whole input blocks goes in one call, so a compression that keeps
// its state in registers loads and stores it once per run.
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
    compress(buffer, 1u);
    data += room;
    length -= room;
  }
  if (const uint32_t blocks = length / 64; blocks > 0) {
    compress(data, blocks);
    data += 64 * blocks;
    length -= 64 * blocks;
  }
  if (length > 0) std::memcpy(buffer, data, length);
}

}  // namespace quorvin
