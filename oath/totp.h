// TOTP (RFC 6238): the HOTP code of the time step, the number of whole
// periods since the Unix epoch (T0 = 0).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "oath/oath_parameters.h"

namespace quorvin::oath {

// The time step of |clockSeconds| for |period|; nothing for a clock before the
// epoch or an invalid period.
std::optional<uint64_t> totpStep(int64_t clockSeconds, int32_t period);

// totpCode writes the code of the step |clockSeconds| falls in and a NUL into
// |out|; false (|out| empty) where hotpCode or totpStep refuse.
bool totpCode(const OathParameters& parameters, const uint8_t* secret, std::size_t secretSize,
              int64_t clockSeconds, char out[kCodeBufferSize]);

}  // namespace quorvin::oath
