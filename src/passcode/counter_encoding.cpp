#include "src/passcode/counter_encoding.h"

#include <cstring>

namespace quorvin {

namespace {

constexpr int kMaxBase10000Digits = 5;
constexpr int kMaxBits = 67;  // bit length of the largest 20-digit number

}  // namespace

void bitTextToInt(const char* bitText, int32_t* value) {
  const std::size_t length = std::strlen(bitText);
  uint32_t sum = 0;
  for (std::size_t i = 0; i < length; ++i) {
    const auto digit = static_cast<uint32_t>(bitText[length - 1 - i] - '0');
    sum += digit << i;
  }
  *value = static_cast<int32_t>(sum);
}

bool encodeCounter(const char* counterText, uint8_t counterBytes[kMaxCounterBytes],
                   int32_t* byteCount) {
  *byteCount = 0;
  const std::size_t digits = std::strlen(counterText);
  if (digits == 0 || digits > kMaxCounterDigits) return false;
  for (std::size_t i = 0; i < digits; ++i)
    if (counterText[i] < '0' || counterText[i] > '9') return false;

  // Base-10000 digits, most significant first; the leading one takes the one
  // to four decimal digits that do not fill a group of four.
  int32_t number[kMaxBase10000Digits] = {};
  const int groups = static_cast<int>((digits + 3) / 4);
  std::size_t position = 0;
  for (int g = 0; g < groups; ++g) {
    const std::size_t width = g == 0 ? digits - 4 * (static_cast<std::size_t>(groups) - 1) : 4;
    int32_t value = 0;
    for (std::size_t i = 0; i < width; ++i) value = value * 10 + (counterText[position++] - '0');
    number[g] = value;
  }

  // Halve until nothing is left, collecting the low bit each time.
  char bits[kMaxBits + 1];
  int bitLength = 0;
  int first = 0;
  for (;;) {
    while (first < groups && number[first] == 0) ++first;
    if (first == groups) break;
    int32_t carry = 0;
    for (int g = first; g < groups; ++g) {
      const int32_t current = carry * 10000 + number[g];
      number[g] = current / 2;
      carry = current % 2;
    }
    bits[bitLength++] = static_cast<char>('0' + carry);
  }

  // Pack eight bits a byte from the least significant end, reversing each
  // slice so that bitTextToInt reads it most significant first.
  const int32_t count = bitLength / 8 + 1;
  for (int32_t k = 0; k < count; ++k) {
    char slice[9];
    const int start = 8 * k;
    const int width = bitLength - start < 8 ? bitLength - start : 8;
    for (int i = 0; i < width; ++i) slice[i] = bits[start + width - 1 - i];
    slice[width] = '\0';
    int32_t value;
    bitTextToInt(slice, &value);
    counterBytes[count - 1 - k] = static_cast<uint8_t>(value);
  }
  *byteCount = count;
  return true;
}

}  // namespace quorvin
