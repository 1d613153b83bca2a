// The counter bytes of a passcode block: a counter's decimal text turned into
// its value written big-endian in floor(bitLength / 8) + 1 bytes, by way of
// base-10000 digits, repeated halving and a bit text.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvin {

inline constexpr std::size_t kMaxCounterDigits = 20;
inline constexpr std::size_t kMaxCounterBytes = 9;

// encodeCounter writes the counter bytes of the decimal |counterText| into
// |counterBytes| and their number into |byteCount|. Zero is the single byte 00;
// a value whose bit length is a multiple of eight gets a leading zero byte.
// Returns false, writing nothing and a count of 0, unless the text is 1 to 20
// decimal digits (a negative counter's text, with its sign, is refused).
bool encodeCounter(const char* counterText, uint8_t counterBytes[kMaxCounterBytes],
                   int32_t* byteCount);

// bitTextToInt stores through |value| the number written in the text of "0"
// and "1" characters |bitText|, most significant first; 0 for the empty text.
void bitTextToInt(const char* bitText, int32_t* value);

}  // namespace quorvin
