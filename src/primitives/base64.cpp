#include "src/primitives/base64.h"

#include <cstring>

namespace quorvin {

namespace {
constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value of every byte, looked up rather than classified: record text is
// ciphertext, so branches on its characters would be mispredicted at random.
struct ValueTable {
  uint8_t value[256];
};

constexpr ValueTable valueTable() {
  ValueTable t{};
  for (auto& v : t.value) v = 63;
  // "/" keeps 63 like every character outside the alphabet.
  for (uint8_t i = 0; i < 63; ++i) t.value[static_cast<uint8_t>(kAlphabet[i])] = i;
  return t;
}

constexpr ValueTable kValues = valueTable();

inline uint32_t valueAt(const char* text, int32_t i) {
  return kValues.value[static_cast<uint8_t>(text[i])];
}

}  // namespace

char base64CharOf(uint32_t v) { return kAlphabet[v & 63]; }

uint32_t base64ValueOf(char c) { return kValues.value[static_cast<uint8_t>(c)]; }

int32_t base64Encode(const uint8_t* data, int32_t count, char* out) {
  if (count <= 0) return 0;
  int32_t written = 0;
  int32_t i = 0;
  for (; i + 3 <= count; i += 3, written += 4) {
    // Four characters stored at once: byte stores through |out| could alias
    // |data| and would force every input byte to be read again.
    const uint32_t v = uint32_t{data[i]} << 16 | uint32_t{data[i + 1]} << 8 | data[i + 2];
    const char group[4] = {base64CharOf(v >> 18), base64CharOf(v >> 12), base64CharOf(v >> 6),
                           base64CharOf(v)};
    std::memcpy(out + written, group, sizeof group);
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
  int32_t length = 0;
  while (length < count && text[length] != '=') ++length;
  int32_t written = 0;
  int32_t i = 0;
  for (; i + 4 <= length; i += 4, written += 3) {
    const uint32_t v = valueAt(text, i) << 18 | valueAt(text, i + 1) << 12 |
                       valueAt(text, i + 2) << 6 | valueAt(text, i + 3);
    const uint8_t group[3] = {static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                              static_cast<uint8_t>(v)};
    std::memcpy(out + written, group, sizeof group);
  }
  // A last group of 2 or 3 characters gives 1 or 2 bytes; a single one none.
  const int32_t left = length - i;
  if (left >= 2) {
    const uint32_t v0 = valueAt(text, i), v1 = valueAt(text, i + 1);
    out[written++] = static_cast<uint8_t>(v0 << 2 | v1 >> 4);
    if (left == 3) out[written++] = static_cast<uint8_t>(v1 << 4 | valueAt(text, i + 2) >> 2);
  }
  return written;
}

}  // namespace quorvin
