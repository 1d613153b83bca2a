#include "src/primitives/hex.h"

#include <cstring>

namespace quorvin {

namespace {
constexpr char kUpperDigits[] = "0123456789ABCDEF";
constexpr char kLowerDigits[] = "0123456789abcdef";
}  // namespace

void hexEncodeUpper(char* dst, const uint8_t* src, int32_t length) {
  int32_t i = 0;
  for (; i < length; ++i) {
    dst[2 * i] = kUpperDigits[src[i] >> 4];
    dst[2 * i + 1] = kUpperDigits[src[i] & 15];
  }
  dst[2 * i] = '\0';
}

void hexEncodeLower(char* out, std::size_t clearSize, const uint8_t* src, int32_t count) {
  std::memset(out, 0, clearSize);
  for (int32_t i = 0; i < count; ++i) {
    out[2 * i] = kLowerDigits[src[i] >> 4];
    out[2 * i + 1] = kLowerDigits[src[i] & 15];
  }
}

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

void hexDecode(uint8_t* out, const char* text, int32_t* countOut) {
  const auto count = static_cast<int32_t>(std::strlen(text) / 2);
  *countOut = count;
  for (int32_t i = 0; i < count; ++i) {
    const int high = hexDigitValue(text[2 * i]);
    const int low = hexDigitValue(text[2 * i + 1]);
    out[i] = static_cast<uint8_t>(((high < 0 ? 0 : high) << 4) | (low < 0 ? 0 : low));
  }
}

bool isHexDigits(const char* text, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i)
    if (hexDigitValue(text[i]) < 0) return false;
  return true;
}

}  // namespace quorvin
