#include "store/pin.h"

#include <argon2.h>

#include <mutex>

#include "src/primitives/base64.h"
#include "src/primitives/secure.h"
#include "store/random_bytes.h"

namespace quorvin::store {
namespace {

bool hashWithSalt(std::string_view pin, const uint8_t salt[kPinSaltBytes], std::string& encoded) {
  char text[160];
  static_assert(sizeof text > 120, "room for the PHC text of these parameters");
  const int status =
      argon2id_hash_encoded(kPinPasses, kPinMemoryKiB, kPinLanes, pin.data(), pin.size(), salt,
                            kPinSaltBytes, kPinHashBytes, text, sizeof text);
  if (status != ARGON2_OK) {
    encoded.clear();
    return false;
  }
  encoded = text;
  return true;
}

// The stand-in hash a token without a PIN is compared with: of a random
// secret under a random salt, made once per process, so no PIN matches it.
const std::string& standInHash() {
  static std::once_flag once;
  static std::string hash;
  std::call_once(once, [] {
    struct Working {
      uint8_t secret[kPinHashBytes];
      uint8_t salt[kPinSaltBytes];
    } w{};
    ScopedWipe<Working> wipe(w);
    if (randomBytes(w.secret, sizeof w.secret) && randomBytes(w.salt, sizeof w.salt))
      hashWithSalt(std::string_view(reinterpret_cast<const char*>(w.secret), sizeof w.secret),
                   w.salt, hash);
  });
  return hash;
}

}  // namespace

std::string pinPolicyProblem(const PinPolicy& policy, std::string_view pin) {
  if (pin.size() < policy.shortest)
    return "a PIN has at least " + std::to_string(policy.shortest) + " characters";
  if (pin.size() > kPinLongest)
    return "a PIN has at most " + std::to_string(kPinLongest) + " characters";
  for (const char c : pin) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return "a PIN holds no control characters";
    if (policy.digitsOnly && (c < '0' || c > '9')) return "a PIN holds digits only";
  }
  return "";
}

bool hashPin(std::string_view pin, std::string& encoded) {
  uint8_t salt[kPinSaltBytes];
  ScopedWipe<uint8_t[kPinSaltBytes]> wipe(salt);
  return randomBytes(salt, sizeof salt) && hashWithSalt(pin, salt, encoded);
}

bool pinMatches(const std::string& encoded, std::string_view pin) {
  return checkPin(encoded, pin).matched;
}

PinCheckResult::~PinCheckResult() { secureWipe(typed.data(), typed.size()); }

PinCheckResult checkPin(const std::string& encoded, std::string_view pin) {
  PinCheckResult result;
  const std::string& against = encoded.empty() ? standInHash() : encoded;
  if (against.empty()) return result;
  // A hash of this store's parameters is computed again from its salt, which
  // gives the typed PIN's own hash; the whole text compared, so a salt that
  // does not read back exactly as it was written matches nothing.
  const std::string prefix = "$argon2id$v=19$m=" + std::to_string(kPinMemoryKiB) +
                             ",t=" + std::to_string(kPinPasses) +
                             ",p=" + std::to_string(kPinLanes) + "$";
  constexpr std::size_t kSaltCharacters = (kPinSaltBytes * 4 + 2) / 3;  // unpadded base64
  if (against.size() > prefix.size() + kSaltCharacters &&
      against.compare(0, prefix.size(), prefix) == 0 &&
      against[prefix.size() + kSaltCharacters] == '$') {
    uint8_t salt[base64DecodedSize(kSaltCharacters)] = {};
    ScopedWipe<decltype(salt)> wipe(salt);
    base64Decode(against.data() + prefix.size(), static_cast<int32_t>(kSaltCharacters), salt);
    if (!hashWithSalt(pin, salt, result.typed)) return PinCheckResult{};
    result.matched = !encoded.empty() && result.typed.size() == against.size() &&
                     constantTimeEqual(result.typed.data(), against.data(), against.size());
    return result;
  }
  // Any other text: argon2id_verify computes the hash with the parameters it
  // names and compares in constant time; it refuses a text that is not
  // Argon2id.
  result.matched =
      argon2id_verify(against.c_str(), pin.data(), pin.size()) == ARGON2_OK && !encoded.empty();
  return result;
}

}  // namespace quorvin::store
