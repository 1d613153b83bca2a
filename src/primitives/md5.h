// MD5 (RFC 1321) with a streaming context. Allocation-free. It serves only the
// hashed form of a passcode, never as a seal.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvin {

inline constexpr std::size_t kMd5DigestSize = 16;

struct Md5Context {
  uint32_t state[4];
  uint32_t bitCount[2];  // message length in bits, low word first
  uint8_t buffer[64];    // first ((bits / 8) mod 64) bytes of the open block
};

extern const uint32_t kMd5InitialState[4];

// md5Init starts a new computation in |ctx|.
void md5Init(Md5Context& ctx);

// md5Update feeds |length| bytes of |data|.
void md5Update(Md5Context& ctx, const uint8_t* data, uint32_t length);

// md5Final pads the message, writes the four state words little-endian into
// |digest| and then sets every byte of |ctx| to zero.
void md5Final(uint8_t digest[kMd5DigestSize], Md5Context& ctx);

// md5Compress runs the compression function over one 64-byte block.
void md5Compress(uint32_t state[4], const uint8_t block[64]);

}  // namespace quorvin
