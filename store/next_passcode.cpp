#include "store/next_passcode.h"

#include <cstring>

#include "src/primitives/bigendian.h"
#include "src/primitives/hex.h"
#include "src/primitives/secure.h"
#include "store/keyed_digest.h"

namespace quorvin::store {
namespace {

// macOf writes the MAC of |step|, |expires|, |rowBinding| and the PIN's
// verdict under |token|'s own key: a state made for one token does not check
// for another. A right PIN adds nothing to the message, so that states made
// before the verdict was sealed read as they did.
void macOf(const RecordKey& key, const std::string& token, int64_t step, int64_t expires,
           std::string_view rowBinding, bool pinRight, uint8_t mac[kSha256DigestSize]) {
  std::string message(16 + 4, '\0');
  auto* bytes = reinterpret_cast<uint8_t*>(message.data());
  putU64BE(bytes, static_cast<uint64_t>(step));
  putU64BE(bytes + 8, static_cast<uint64_t>(expires));
  putU32BE(bytes + 16, static_cast<uint32_t>(rowBinding.size()));
  message.append(rowBinding);
  if (!pinRight) message.push_back('\1');
  uint8_t macKey[kSha256DigestSize];
  ScopedWipe<decltype(macKey)> wipe(macKey);
  deriveStoreKey(key, "quorvin next passcode state", reinterpret_cast<const uint8_t*>(token.data()),
                 token.size(), macKey);
  hmacSha256(macKey, reinterpret_cast<const uint8_t*>(message.data()), message.size(), mac);
}

}  // namespace

std::string makeNextPasscodeState(const RecordKey& key, const std::string& token, int64_t step,
                                  int64_t expires, std::string_view rowBinding, bool pinRight) {
  uint8_t bytes[kNextPasscodeStateBytes];
  putU64BE(bytes, static_cast<uint64_t>(step));
  putU64BE(bytes + 8, static_cast<uint64_t>(expires));
  macOf(key, token, step, expires, rowBinding, pinRight, bytes + 16);
  char text[kNextPasscodeStateLength + 1];
  hexEncodeLower(text, sizeof text, bytes, static_cast<int32_t>(sizeof bytes));
  return std::string(text, kNextPasscodeStateLength);
}

bool parseNextPasscodeState(std::string_view text, NextPasscodeState& state) {
  state = NextPasscodeState{};
  if (text.size() != kNextPasscodeStateLength) return false;
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  uint8_t bytes[kNextPasscodeStateBytes];
  for (std::size_t i = 0; i < kNextPasscodeStateBytes; ++i)
    bytes[i] = static_cast<uint8_t>((hexDigitValue(text[2 * i]) << 4) | hexDigitValue(text[2 * i + 1]));
  state.step = static_cast<int64_t>(getU64BE(bytes, 0));
  state.expires = static_cast<int64_t>(getU64BE(bytes, 8));
  std::memcpy(state.mac, bytes + 16, sizeof state.mac);
  return true;
}

StateCheck checkNextPasscodeState(const RecordKey& key, const std::string& token,
                                  const NextPasscodeState& state, std::string_view rowBinding) {
  uint8_t right[kSha256DigestSize];
  uint8_t wrong[kSha256DigestSize];
  macOf(key, token, state.step, state.expires, rowBinding, true, right);
  macOf(key, token, state.step, state.expires, rowBinding, false, wrong);
  const bool holdsRight = constantTimeEqual(right, state.mac, sizeof right);
  const bool holdsWrong = constantTimeEqual(wrong, state.mac, sizeof wrong);
  return holdsRight ? StateCheck::kHolds : holdsWrong ? StateCheck::kHoldsWrongPin
                                                      : StateCheck::kInvalid;
}

bool nextPasscodeStateHolds(const RecordKey& key, const std::string& token,
                            const NextPasscodeState& state, std::string_view rowBinding) {
  return checkNextPasscodeState(key, token, state, rowBinding) != StateCheck::kInvalid;
}

}  // namespace quorvin::store
