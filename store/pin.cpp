#include "store/pin.h"

#include <argon2.h>
#include <sys/random.h>

#include <mutex>

#include "src/primitives/secure.h"

namespace quorvin::store {
namespace {

bool randomBytes(uint8_t* out, std::size_t size) {
  std::size_t filled = 0;
  while (filled < size) {
    const ssize_t n = getrandom(out + filled, size - filled, 0);
    if (n <= 0) return false;
    filled += static_cast<std::size_t>(n);
  }
  return true;
}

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
  const std::string& against = encoded.empty() ? standInHash() : encoded;
  if (against.empty()) return false;
  // argon2id_verify computes the hash with the parameters |against| names and
  // compares in constant time; it refuses a text that is not Argon2id.
  const bool matched = argon2id_verify(against.c_str(), pin.data(), pin.size()) == ARGON2_OK;
  return matched && !encoded.empty();
}

}  // namespace quorvin::store
