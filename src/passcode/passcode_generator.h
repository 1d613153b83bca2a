// The passcode a token shows for a counter (time step plus offset): the first
// four bytes of a double SHA-256 over a 64-byte block of the seed and the
// counter bytes, modulo 10^8, as 8 decimal digits; and the hashed form of a
// passcode, the lowercase hexadecimal MD5 of those digits.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvin {

inline constexpr std::size_t kPasscodeDigits = 8;
inline constexpr std::size_t kPasscodeTextSize = 9;          // digits and NUL
inline constexpr std::size_t kHashedPasscodeDigits = 32;
inline constexpr std::size_t kHashedPasscodeClearSize = 35;  // cleared by hashPasscode
inline constexpr std::size_t kCandidateBufferSize = 36;
inline constexpr std::size_t kPasscodeBlockSize = 64;
inline constexpr std::size_t kMaxSeedHexDigits = 128;        // a seed that fills the block
inline constexpr uint32_t kPasscodeModulus = 100000000;

// generatePasscode writes the passcode text of the counter |timeStep| +
// |offset| (added in 32 bits) for the seed written as |seedHex| into bytes 0..8
// of |passcodeOut|, and nothing else. Seed text past 128 digits is ignored.
// Returns false for a negative counter, which has no passcode: |passcodeOut|
// then holds nine NUL bytes, and the caller must treat it as matching nothing.
bool generatePasscode(char passcodeOut[kPasscodeTextSize], const char* seedHex,
                      int32_t timeStep, int32_t offset);

// hashPasscode replaces the NUL-terminated passcode text in |candidate| (at
// least 35 bytes) by the 32 lowercase hexadecimal digits of its MD5, with
// bytes 32..34 zero.
void hashPasscode(char candidate[kHashedPasscodeClearSize]);

// passcodeValue returns the code value (0..99999999) of the second digest of a
// passcode block.
uint32_t passcodeValueOf(const uint8_t secondDigest[32]);

// formatPasscode writes |value| as 8 decimal digits with leading zeros and a NUL.
void formatPasscode(char out[kPasscodeTextSize], uint32_t value);

}  // namespace quorvin
