#include "oath/totp.h"

#include "oath/hotp.h"

namespace quorvin::oath {

std::optional<uint64_t> totpStep(int64_t clockSeconds, int32_t period) {
  if (clockSeconds < 0 || !validPeriod(period)) return std::nullopt;
  return static_cast<uint64_t>(clockSeconds) / static_cast<uint64_t>(period);
}

bool totpCode(const OathParameters& parameters, const uint8_t* secret, std::size_t secretSize,
              int64_t clockSeconds, char out[kCodeBufferSize]) {
  out[0] = '\0';
  const std::optional<uint64_t> step = totpStep(clockSeconds, parameters.period);
  if (!step) return false;
  return hotpCode(parameters.algorithm, parameters.digits, secret, secretSize, *step, out);
}

}  // namespace quorvin::oath
