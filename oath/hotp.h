// HOTP (RFC 4226): the code of a counter, by HMAC-SHA-1, -SHA-256 or -SHA-512
// (RFC 6238 extends the hash), dynamic truncation and 6 or 8 decimal digits.
#pragma once

#include <cstddef>
#include <cstdint>

#include "oath/oath_parameters.h"

namespace quorvin::oath {

// hotpCode writes the |digits|-digit code of |counter| for the |secretSize|
// bytes at |secret| and a NUL into |out|. False, with |out| an empty string,
// for an invalid algorithm, digit count or secret size (1 to kMaxSecretSize);
// the caller owns the secret and wipes it.
bool hotpCode(OathAlgorithm algorithm, int32_t digits, const uint8_t* secret,
              std::size_t secretSize, uint64_t counter, char out[kCodeBufferSize]);

// hotpCodes writes the codes of the |count| |counters| into |out| (room for
// |count| codes), keying the HMAC once for all of them: what a window costs
// is one key schedule and then two hash blocks a code. False, every code
// empty, where hotpCode would refuse or the HMAC fails.
bool hotpCodes(OathAlgorithm algorithm, int32_t digits, const uint8_t* secret, std::size_t secretSize,
               const uint64_t* counters, std::size_t count, char (*out)[kCodeBufferSize]);

}  // namespace quorvin::oath
