#include "store/user_next_passcode.h"

#include <cstring>

#include "src/primitives/bigendian.h"
#include "src/primitives/hex.h"
#include "src/primitives/secure.h"
#include "store/keyed_digest.h"

namespace quorvin::store {
namespace {

void appendField(std::string& message, std::string_view field) {
  uint8_t length[4];
  putU32BE(length, static_cast<uint32_t>(field.size()));
  message.append(reinterpret_cast<const char*>(length), sizeof length);
  message.append(field);
}

// The user's key: one per user, so that no state or tag made for one user
// checks for another.
struct UserKey {
  uint8_t bytes[kSha256DigestSize];
  UserKey(const RecordKey& key, const std::string& user) {
    deriveStoreKey(key, "quorvin next passcode user state",
                   reinterpret_cast<const uint8_t*>(user.data()), user.size(), bytes);
  }
  ~UserKey() { secureWipe(bytes, sizeof bytes); }
  UserKey(const UserKey&) = delete;
  UserKey& operator=(const UserKey&) = delete;
};

void tagOf(const UserKey& userKey, const std::string& token, uint8_t tag[kUserStateTagBytes]) {
  std::string message = "tag";
  appendField(message, token);
  uint8_t mac[kSha256DigestSize];
  hmacSha256(userKey.bytes, reinterpret_cast<const uint8_t*>(message.data()), message.size(), mac);
  std::memcpy(tag, mac, kUserStateTagBytes);
}

void macOf(const UserKey& userKey, const UserStateRows& rows, int64_t step, int64_t expires,
           const uint8_t tag[kUserStateTagBytes], bool pinRight, uint8_t mac[kSha256DigestSize]) {
  std::string message = "state";
  uint8_t numbers[16];
  putU64BE(numbers, static_cast<uint64_t>(step));
  putU64BE(numbers + 8, static_cast<uint64_t>(expires));
  message.append(reinterpret_cast<const char*>(numbers), sizeof numbers);
  message.append(reinterpret_cast<const char*>(tag), kUserStateTagBytes);
  appendField(message, rows.token);
  appendField(message, rows.tokenBinding);
  appendField(message, rows.userBinding);
  message.push_back(pinRight ? '\1' : '\0');
  hmacSha256(userKey.bytes, reinterpret_cast<const uint8_t*>(message.data()), message.size(), mac);
}

}  // namespace

std::string makeUserNextPasscodeState(const RecordKey& key, const UserStateRows& rows,
                                      int64_t step, int64_t expires, bool pinRight) {
  const UserKey userKey(key, rows.user);
  uint8_t bytes[kUserStateBytes];
  putU64BE(bytes, static_cast<uint64_t>(step));
  putU64BE(bytes + 8, static_cast<uint64_t>(expires));
  tagOf(userKey, rows.token, bytes + 16);
  macOf(userKey, rows, step, expires, bytes + 16, pinRight, bytes + 16 + kUserStateTagBytes);
  char text[kUserStateLength + 1];
  hexEncodeLower(text, sizeof text, bytes, static_cast<int32_t>(sizeof bytes));
  return std::string(text, kUserStateLength);
}

bool parseUserNextPasscodeState(std::string_view text, UserNextPasscodeState& state) {
  state = UserNextPasscodeState{};
  if (text.size() != kUserStateLength) return false;
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  uint8_t bytes[kUserStateBytes];
  for (std::size_t i = 0; i < kUserStateBytes; ++i)
    bytes[i] = static_cast<uint8_t>((hexDigitValue(text[2 * i]) << 4) |
                                    hexDigitValue(text[2 * i + 1]));
  state.step = static_cast<int64_t>(getU64BE(bytes, 0));
  state.expires = static_cast<int64_t>(getU64BE(bytes, 8));
  std::memcpy(state.tag, bytes + 16, sizeof state.tag);
  std::memcpy(state.mac, bytes + 16 + kUserStateTagBytes, sizeof state.mac);
  return true;
}

bool userStateNames(const RecordKey& key, const std::string& user, const std::string& token,
                    const UserNextPasscodeState& state) {
  const UserKey userKey(key, user);
  uint8_t tag[kUserStateTagBytes];
  tagOf(userKey, token, tag);
  return constantTimeEqual(tag, state.tag, sizeof tag);
}

StateCheck checkUserNextPasscodeState(const RecordKey& key, const UserStateRows& rows,
                                      const UserNextPasscodeState& state) {
  const UserKey userKey(key, rows.user);
  uint8_t right[kSha256DigestSize];
  uint8_t wrong[kSha256DigestSize];
  macOf(userKey, rows, state.step, state.expires, state.tag, true, right);
  macOf(userKey, rows, state.step, state.expires, state.tag, false, wrong);
  const bool holdsRight = constantTimeEqual(right, state.mac, sizeof right);
  const bool holdsWrong = constantTimeEqual(wrong, state.mac, sizeof wrong);
  return holdsRight ? StateCheck::kHolds : holdsWrong ? StateCheck::kHoldsWrongPin
                                                      : StateCheck::kInvalid;
}

}  // namespace quorvin::store
