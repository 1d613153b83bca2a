#include "store/throttle.h"

#include <cstring>

#include "passcode/passcode_generator.h"
#include "primitives/bigendian.h"
#include "primitives/hex.h"
#include "primitives/secure.h"
#include "primitives/sha256.h"

namespace quorvin::store {
namespace {

void sha256Of(const uint8_t* a, std::size_t aSize, const uint8_t* b, std::size_t bSize,
              uint8_t digest[kSha256DigestSize]) {
  Sha256Context context;
  ScopedWipe<Sha256Context> wipe(context);
  sha256Init(context);
  sha256Update(context, a, static_cast<uint32_t>(aSize));
  sha256Update(context, b, static_cast<uint32_t>(bSize));
  sha256Final(context, digest);
}

// HMAC-SHA-256 (RFC 2104) of |message| under a 32-byte |key|.
void hmacSha256(const uint8_t key[kSha256DigestSize], const uint8_t* message, std::size_t size,
                uint8_t mac[kSha256DigestSize]) {
  struct Working {
    uint8_t pad[kSha256BlockSize];
    uint8_t inner[kSha256DigestSize];
  } w{};
  ScopedWipe<Working> wipe(w);
  for (std::size_t i = 0; i < kSha256BlockSize; ++i)
    w.pad[i] = static_cast<uint8_t>((i < kSha256DigestSize ? key[i] : 0) ^ 0x36);
  sha256Of(w.pad, sizeof w.pad, message, size, w.inner);
  for (uint8_t& byte : w.pad) byte ^= 0x36 ^ 0x5c;
  sha256Of(w.pad, sizeof w.pad, w.inner, sizeof w.inner, mac);
}

}  // namespace

int64_t backOffDelay(const ThrottlePolicy& policy, int64_t failures) {
  if (policy.threshold <= 0 || failures < policy.threshold) return 0;
  int64_t delay = policy.firstDelay;
  for (int64_t doubling = failures - policy.threshold; doubling > 0 && delay < policy.longestDelay;
       --doubling)
    delay *= 2;
  return delay < policy.longestDelay ? delay : policy.longestDelay;
}

int64_t secondsRefused(const ThrottlePolicy& policy, const ThrottleState& state, int64_t now) {
  const int64_t delay = backOffDelay(policy, state.failures);
  if (delay == 0) return 0;
  const int64_t release = state.lastFailure + delay;
  return now >= release ? 0 : release - now;
}

ThrottleState stateAfterRejection(const ThrottlePolicy& policy, const ThrottleState& state,
                                  const std::string& fingerprint, int64_t now) {
  const bool repeat = !state.lastWrong.empty() && state.lastWrong == fingerprint &&
                      now >= state.lastFailure && now - state.lastFailure < policy.repeatWindow;
  if (repeat) return state;
  return ThrottleState{state.failures + 1, now, fingerprint};
}

std::string wrongPasscodeFingerprint(const RecordKey& key, const std::string& token,
                                     const char* passcode, bool hashed) {
  static constexpr char kLabel[] = "quorvin wrong-passcode fingerprint";
  struct Working {
    uint8_t material[sizeof kLabel + 16];
    uint8_t macKey[kSha256DigestSize];
    char form[kCandidateBufferSize];
    uint8_t mac[kSha256DigestSize];
  } w{};
  ScopedWipe<Working> wipe(w);
  std::memcpy(w.material, kLabel, sizeof kLabel);
  for (int i = 0; i < 4; ++i) putU32BE(w.material + sizeof kLabel + 4 * i, key.words[i]);
  // The token's own key: the same wrong code of two tokens looks different.
  sha256Of(w.material, sizeof w.material, reinterpret_cast<const uint8_t*>(token.data()),
           token.size(), w.macKey);
  std::strncpy(w.form, passcode, kHashedPasscodeDigits);
  if (!hashed) hashPasscode(w.form);
  hmacSha256(w.macKey, reinterpret_cast<const uint8_t*>(w.form), std::strlen(w.form), w.mac);
  char text[2 * kSha256DigestSize + 1];
  hexEncodeLower(text, sizeof text, w.mac, static_cast<int32_t>(sizeof w.mac));
  return text;
}

}  // namespace quorvin::store
