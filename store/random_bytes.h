// Random bytes from the kernel, for every secret the store, the service and
// the tools make: seeds, salts, PINs' stand-ins, backup and activation codes,
// console sessions. Kept out of libquorvin.so, which never draws randomness.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvin::store {

// randomBytes fills all |size| bytes at |out| from getrandom(2), or returns
// false. getrandom returns fewer bytes than asked when a signal arrives during
// a large read, and fails with EINTR when one arrives before any byte: both
// are retried, so a true result means every byte is random. Any other error
// returns false, the bytes filled so far wiped: there is no weaker source to
// fall back to, and the caller fails as it does without randomness.
bool randomBytes(uint8_t* out, std::size_t size);

}  // namespace quorvin::store
