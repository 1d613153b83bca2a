// The SHA-256 compression function with the SHA-NI instructions, for the
// streaming digest (the record seals). Runs only where usableCpuFeatures().sha.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvin {

// sha256BlocksShaNi runs the compression function over |count| consecutive
// 64-byte blocks at |blocks|, as |count| calls of sha256Compress would.
void sha256BlocksShaNi(uint32_t state[8], const uint8_t* blocks, std::size_t count);

}  // namespace quorvin
