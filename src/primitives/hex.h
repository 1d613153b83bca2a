// Hexadecimal text codecs.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvin {

// hexEncodeUpper writes 2 * |length| uppercase digits of |src| and a NUL into
// |dst| (room for 2 * length + 1). With length 0 or less only the NUL.
void hexEncodeUpper(char* dst, const uint8_t* src, int32_t length);

// hexEncodeLower clears |clearSize| bytes of |out| (at least 2 * count + 1),
// then writes 2 * |count| lowercase digits of |src| followed by a NUL.
void hexEncodeLower(char* out, std::size_t clearSize, const uint8_t* src, int32_t count);

// hexDigitValue returns 0..15 for a hexadecimal digit of either case, -1 for
// any other character.
int hexDigitValue(char c);

// hexDecode decodes the NUL-terminated |text| two digits a byte into |out|
// (room for strlen(text) / 2) and stores that count through |countOut|. An odd
// last digit is ignored; a character that is not a digit counts as 0.
void hexDecode(uint8_t* out, const char* text, int32_t* countOut);

// isHexDigits returns true when the |length| characters at |text| are all
// hexadecimal digits.
bool isHexDigits(const char* text, std::size_t length);

}  // namespace quorvin
