/*
 * Draws activation codes for display and turns typed ones back into the bare twelve characters.
 * Both directions use kCrockfordAlphabet, so what the first function shows, the second accepts.
 */
#include "tools/enrol/activation_code.h"

#include <cstdint>
#include <cstring>

#include "src/primitives/secure.h"
#include "store/random_bytes.h"

namespace quorvin::enrol {

bool makeActivationCode(std::string& shown) {
  // One byte per character, of which the low five bits are used: 256 is a
  // multiple of 32, so every character is equally likely.
  uint8_t random[kActivationCodeLength];
  if (!store::randomBytes(random, sizeof random)) {
    secureWipe(random, sizeof random);
    return false;
  }
  shown.assign(kActivationCodeLength + 2, '-');
  // |at| skips one place before characters 4 and 8, so the characters land on 0-3, 5-8 and 10-13,
  // and places 4 and 9 keep their '-'.
  for (std::size_t i = 0, at = 0; i < kActivationCodeLength; ++i, ++at) {
    if (i == 4 || i == 8) ++at;
    shown[at] = kCrockfordAlphabet[random[i] & 0x1f];
  }
  secureWipe(random, sizeof random);
  return true;
}

bool normaliseActivationCode(std::string_view typed, std::string& normalised) {
  normalised.clear();
  std::string out;
  out.reserve(kActivationCodeLength);
  for (char c : typed) {
    if (c == '-' || c == ' ') continue;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c == 'I' || c == 'L') c = '1';
    if (c == 'O') c = '0';
    // strchr also finds the terminating NUL, hence the separate test. A thirteenth character fails
    // here, before |out| could outgrow its reserve.
    if (c == '\0' || std::strchr(kCrockfordAlphabet, c) == nullptr ||
        out.size() == kActivationCodeLength) {
      secureWipe(out.data(), out.size());
      return false;
    }
    out.push_back(c);
  }
  if (out.size() != kActivationCodeLength) {
    secureWipe(out.data(), out.size());
    return false;
  }
  normalised = out;
  secureWipe(out.data(), out.size());
  return true;
}

}  // namespace quorvin::enrol
