#include "primitives/base64.h"

namespace quorvin {

namespace {
constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

char base64CharOf(uint32_t v) { return kAlphabet[v & 63]; }

uint32_t base64ValueOf(char c) {
  const auto u = static_cast<uint8_t>(c);
  if (u >= 'A' && u <= 'Z') return static_cast<uint32_t>(u - 'A');
  if (u >= 'a' && u <= 'z') return static_cast<uint32_t>(u - 'a' + 26);
  if (u >= '0' && u <= '9') return static_cast<uint32_t>(u - '0' + 52);
  if (u == '+') return 62;
  return 63;
}

int32_t base64Encode(const uint8_t* data, int32_t count, char* out) {
  if (count <= 0) return 0;
  int32_t written = 0;
  int32_t i = 0;
  for (; i + 3 <= count; i += 3) {
    const uint32_t b0 = data[i], b1 = data[i + 1], b2 = data[i + 2];
    out[written++] = base64CharOf(b0 >> 2);
    out[written++] = base64CharOf(((b0 & 3) << 4) | (b1 >> 4));
    out[written++] = base64CharOf(((b1 & 15) << 2) | (b2 >> 6));
    out[written++] = base64CharOf(b2 & 63);
  }
  const int32_t left = count - i;
  if (left == 1) {
    const uint32_t b0 = data[i];
    out[written++] = base64CharOf(b0 >> 2);
    out[written++] = base64CharOf((b0 & 3) << 4);
    out[written++] = '=';
    out[written++] = '=';
  } else if (left == 2) {
    const uint32_t b0 = data[i], b1 = data[i + 1];
    out[written++] = base64CharOf(b0 >> 2);
    out[written++] = base64CharOf(((b0 & 3) << 4) | (b1 >> 4));
    out[written++] = base64CharOf((b1 & 15) << 2);
    out[written++] = '=';
  }
  return written;
}

int32_t base64Decode(const char* text, int32_t count, uint8_t* out) {
  int32_t written = 0;
  uint8_t carry = 0;
  for (int32_t i = 0; i < count && text[i] != '='; ++i) {
    const uint32_t v = base64ValueOf(text[i]);
    switch (i & 3) {
      case 0:
        carry = static_cast<uint8_t>(v << 2);
        break;
      case 1:
        out[written++] = static_cast<uint8_t>(carry | (v >> 4));
        carry = static_cast<uint8_t>(v << 4);
        break;
      case 2:
        out[written++] = static_cast<uint8_t>(carry | (v >> 2));
        carry = static_cast<uint8_t>(v << 6);
        break;
      default:
        out[written++] = static_cast<uint8_t>(carry | v);
        break;
    }
  }
  return written;
}

}  // namespace quorvin
