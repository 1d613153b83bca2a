// The parameters of a standard OATH token (RFC 4226 HOTP, RFC 6238 TOTP):
// its kind, hash, number of digits and time step. Plain values, no secret.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvin::oath {

enum class OathKind : uint8_t { kTotp = 1, kHotp = 2 };
enum class OathAlgorithm : uint8_t { kSha1 = 1, kSha256 = 2, kSha512 = 3 };

struct OathParameters {
  OathAlgorithm algorithm = OathAlgorithm::kSha1;
  int32_t digits = 6;
  int32_t period = 30;  // seconds; TOTP only, HOTP keeps 30 and ignores it
};

// A secret is at most a SHA-512 block's worth of the hash's output size; one
// shorter than 80 bits (the shortest that common authenticator files carry) is
// refused everywhere a secret enters.
inline constexpr std::size_t kMaxSecretSize = 64;
inline constexpr std::size_t kMinSecretSize = 10;
inline constexpr int32_t kMaxPeriod = 3600;
// Room for an 8-digit code and its NUL.
inline constexpr std::size_t kCodeBufferSize = 9;

inline bool validDigits(int32_t digits) { return digits == 6 || digits == 8; }
inline bool validPeriod(int32_t period) { return period >= 1 && period <= kMaxPeriod; }
inline bool validAlgorithm(OathAlgorithm a) {
  return a == OathAlgorithm::kSha1 || a == OathAlgorithm::kSha256 || a == OathAlgorithm::kSha512;
}
inline bool validParameters(const OathParameters& p) {
  return validAlgorithm(p.algorithm) && validDigits(p.digits) && validPeriod(p.period);
}
inline bool validKind(OathKind k) { return k == OathKind::kTotp || k == OathKind::kHotp; }

// "sha1", "sha256", "sha512".
const char* algorithmName(OathAlgorithm algorithm);
// The algorithm named |name|, in any case, with or without the dash
// ("SHA1", "sha-256"); nothing for another name.
std::optional<OathAlgorithm> algorithmNamed(std::string_view name);

const char* kindName(OathKind kind);

}  // namespace quorvin::oath
