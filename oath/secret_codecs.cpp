#include "oath/secret_codecs.h"

#include <algorithm>
#include <string>

#include "src/primitives/base64.h"
#include "src/primitives/hex.h"
#include "src/primitives/secure.h"

namespace quorvin::oath {

std::optional<std::size_t> decodeHexSecret(std::string_view text, uint8_t out[kMaxSecretSize]) {
  if (text.size() % 2 != 0 || text.size() / 2 > kMaxSecretSize) return std::nullopt;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = hexDigitValue(text[i]), low = hexDigitValue(text[i + 1]);
    if (high < 0 || low < 0) {
      secureWipe(out, kMaxSecretSize);
      return std::nullopt;
    }
    out[i / 2] = static_cast<uint8_t>(high << 4 | low);
  }
  return text.size() / 2;
}

std::optional<std::size_t> decodeBase32Secret(std::string_view text, uint8_t out[kMaxSecretSize]) {
  std::size_t end = text.size();
  while (end > 0 && text[end - 1] == '=') --end;
  // Padding, where there is any, fills the last group of eight.
  if (end != text.size() && text.size() % 8 != 0) return std::nullopt;
  // A group of eight characters ends after 2, 4, 5, 7 or 8 of them.
  const std::size_t tail = end % 8;
  if (tail == 1 || tail == 3 || tail == 6) return std::nullopt;
  if (end * 5 / 8 > kMaxSecretSize) return std::nullopt;
  uint32_t buffer = 0;
  int bits = 0;
  std::size_t size = 0;
  for (std::size_t i = 0; i < end; ++i) {
    const char c = text[i];
    int value;
    if (c >= 'A' && c <= 'Z') value = c - 'A';
    else if (c >= 'a' && c <= 'z') value = c - 'a';
    else if (c >= '2' && c <= '7') value = c - '2' + 26;
    else {
      secureWipe(out, kMaxSecretSize);
      return std::nullopt;
    }
    buffer = (buffer << 5) | static_cast<uint32_t>(value);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out[size++] = static_cast<uint8_t>(buffer >> bits);
      buffer &= (1u << bits) - 1;
    }
  }
  // Bits short of a byte at the end are dropped, as authenticator apps
  // drop them: generators write a whole number of random characters.
  return size;
}

std::optional<std::size_t> decodeBase64(std::string_view text, uint8_t* out, std::size_t capacity) {
  if (text.empty() || text.size() % 4 != 0 || text.size() / 4 * 3 > capacity + 2) return std::nullopt;
  std::string decoded(static_cast<std::size_t>(base64DecodedSize(static_cast<int32_t>(text.size()))), '\0');
  std::string again(text.size(), '\0');
  const int32_t size = base64Decode(text.data(), static_cast<int32_t>(text.size()),
                                    reinterpret_cast<uint8_t*>(decoded.data()));
  std::optional<std::size_t> result;
  if (size >= 0 && static_cast<std::size_t>(size) <= capacity) {
    base64Encode(reinterpret_cast<const uint8_t*>(decoded.data()), size, again.data());
    // Only the canonical text of these bytes: the decoder reads any
    // character and stops at the first "=".
    if (again == text) {
      std::copy(decoded.begin(), decoded.begin() + size, out);
      result = static_cast<std::size_t>(size);
    }
  }
  secureWipe(decoded.data(), decoded.size());
  secureWipe(again.data(), again.size());
  return result;
}

}  // namespace quorvin::oath
