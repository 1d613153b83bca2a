#include "store/throttle.h"

#include <cstring>

#include "src/passcode/passcode_generator.h"
#include "src/primitives/hex.h"
#include "src/primitives/secure.h"
#include "src/primitives/sha256.h"
#include "store/keyed_digest.h"

namespace quorvin::store {
namespace {

// Before a fingerprint (hexadecimal digits), never part of one.
constexpr std::string_view kSearchOwed = "owed:";

std::string_view withoutMark(std::string_view fingerprint) {
  return fingerprint.substr(0, kSearchOwed.size()) == kSearchOwed
             ? fingerprint.substr(kSearchOwed.size())
             : fingerprint;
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
  const bool repeat = !fingerprint.empty() && withoutMark(state.lastWrong) == fingerprint &&
                      now >= state.lastFailure && now - state.lastFailure < policy.repeatWindow;
  if (repeat) return state;
  return ThrottleState{state.failures + 1, now, fingerprint};
}

bool daySearchMayHelp(const ThrottleState& state) {
  return state.failures == 0 ||
         std::string_view(state.lastWrong).substr(0, kSearchOwed.size()) == kSearchOwed;
}

bool readsAsLastWrong(std::string_view text) {
  const std::string_view fingerprint = withoutMark(text);
  if (fingerprint.size() != kFingerprintDigits) return false;
  for (const char c : fingerprint)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

void markDaySearchOwed(ThrottleState& state, bool owed) {
  const bool marked = withoutMark(state.lastWrong).size() != state.lastWrong.size();
  if (owed && !marked) state.lastWrong.insert(0, kSearchOwed);
  if (!owed && marked) state.lastWrong.erase(0, kSearchOwed.size());
}

std::string wrongPasscodeFingerprint(const RecordKey& key, const std::string& token,
                                     const char* passcode, bool hashed, std::string_view pin) {
  struct Working {
    uint8_t macKey[kSha256DigestSize];
    char form[kCandidateBufferSize];
    uint8_t mac[kSha256DigestSize];
  } w{};
  ScopedWipe<Working> wipe(w);
  // The token's own key: the same wrong code of two tokens looks different.
  deriveStoreKey(key, "quorvin wrong-passcode fingerprint",
                 reinterpret_cast<const uint8_t*>(token.data()), token.size(), w.macKey);
  std::strncpy(w.form, passcode, kHashedPasscodeDigits);
  if (!hashed) hashPasscode(w.form);
  if (pin.empty()) {
    // No PIN in play: the digest an attempt of the passcode alone always had.
    hmacSha256(w.macKey, reinterpret_cast<const uint8_t*>(w.form), std::strlen(w.form), w.mac);
  } else {
    // The NUL between them keeps the two parts apart: the form holds none.
    std::string message;
    message.reserve(std::strlen(w.form) + 1 + pin.size());
    message.append(w.form, std::strlen(w.form));
    message.push_back('\0');
    message.append(pin);
    hmacSha256(w.macKey, reinterpret_cast<const uint8_t*>(message.data()), message.size(), w.mac);
    secureWipe(message.data(), message.size());
  }
  char text[2 * kSha256DigestSize + 1];
  hexEncodeLower(text, sizeof text, w.mac, static_cast<int32_t>(sizeof w.mac));
  return text;
}

}  // namespace quorvin::store
