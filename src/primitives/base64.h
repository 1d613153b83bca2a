// Base64 with the standard alphabet (RFC 4648, section 4). The encoder is the
// standard one; the decoder is lenient: it stops at the first "=", maps every
// character outside the alphabet to 63 and never fails.
#pragma once

#include <cstdint>

namespace quorvin {

// base64CharOf returns the alphabet character for the low 6 bits of |v|.
char base64CharOf(uint32_t v);

// base64ValueOf returns 0..62 for the alphabet's characters other than "/" and
// 63 for every other character, "/" among them.
uint32_t base64ValueOf(char c);

// base64Encode writes 4 * ceil(count / 3) characters for |count| bytes of
// |data| into |out| and returns that number. Writes no terminator.
int32_t base64Encode(const uint8_t* data, int32_t count, char* out);

// base64DecodedSize returns the most bytes base64Decode can write for |n|
// characters.
constexpr int32_t base64DecodedSize(int32_t n) { return (n + 3) / 4 * 3; }

// base64Decode reads up to |count| characters of |text|, stopping before the
// first "=", writes floor(3k / 4) bytes for the k characters read into |out|
// (room for base64DecodedSize(count)) and returns that number.
int32_t base64Decode(const char* text, int32_t count, uint8_t* out);

}  // namespace quorvin
