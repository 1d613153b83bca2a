// SHA-256 (FIPS 180-2) with a streaming context. Allocation-free.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvin {

inline constexpr std::size_t kSha256DigestSize = 32;
inline constexpr std::size_t kSha256BlockSize = 64;

struct Sha256Context {
  uint32_t countLow;   // bytes fed so far, modulo 2^32
  uint32_t countHigh;  // incremented whenever countLow wraps
  uint32_t state[8];
  uint8_t buffer[kSha256BlockSize];  // first (count mod 64) bytes of the open block
};

// The standard initial hash value H0..H7.
extern const uint32_t kSha256InitialState[8];

// sha256Init starts a new computation in |ctx|.
void sha256Init(Sha256Context& ctx);

// sha256Update feeds |length| bytes of |data|; a length of 0 changes nothing.
void sha256Update(Sha256Context& ctx, const uint8_t* data, uint32_t length);

// sha256Final pads the message and writes H0..H7 big-endian into |digest|. The
// context is left holding the final state, not cleared.
void sha256Final(Sha256Context& ctx, uint8_t digest[kSha256DigestSize]);

// sha256Compress runs the compression function over one 64-byte block.
void sha256Compress(uint32_t state[8], const uint8_t block[kSha256BlockSize]);

}  // namespace quorvin
