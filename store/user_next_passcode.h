// The next-passcode dialogue's state for a login naming a user (or a token a
// user owns): the same dialogue as a token's (next_passcode.h), whose state
// must also say which of the user's tokens the first half found, and hold
// for the user's own row as well, where the failure was counted.
//
// The state is 112 lowercase hexadecimal digits: the token time step matched
// and the expiry (eight bytes each, big-endian, signed), an 8-byte tag that
// names the token among the user's, and an HMAC-SHA-256 under a key derived
// from the record key and the user's name of the step, the expiry, the
// token's id, the binding of the token's row, the binding of the user's row
// as the first half stored it, and whether the first half's PIN was right.
// The tag is an HMAC of the token's id under the same key: the service finds
// the token by it, and a tag of another user's token names none of this
// one's. Its length tells it from a token's state, so neither passes for the
// other.
//
// As for a token, the offer and the state's form never depend on the PIN:
// its verdict travels sealed in the MAC. Single use rests on the bindings:
// the second half always writes both rows, so a state is spent by its first
// use, and any other attempt on the user (which writes the user's row)
// overtakes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "src/record/record_cipher.h"
#include "store/next_passcode.h"

namespace quorvin::store {

inline constexpr std::size_t kUserStateTagBytes = 8;
inline constexpr std::size_t kUserStateBytes = 8 + 8 + kUserStateTagBytes + 32;
inline constexpr std::size_t kUserStateLength = 2 * kUserStateBytes;

struct UserNextPasscodeState {
  int64_t step = 0;
  int64_t expires = 0;
  uint8_t tag[kUserStateTagBytes] = {};
  uint8_t mac[32] = {};
};

// The rows a user's state is bound to, as the first half stored them.
struct UserStateRows {
  const std::string& user;
  const std::string& token;
  std::string_view tokenBinding;
  std::string_view userBinding;
};

std::string makeUserNextPasscodeState(const RecordKey& key, const UserStateRows& rows,
                                      int64_t step, int64_t expires, bool pinRight);

// parseUserNextPasscodeState reads |text| (outside input, any bytes): false
// unless it is exactly kUserStateLength lowercase hexadecimal digits.
bool parseUserNextPasscodeState(std::string_view text, UserNextPasscodeState& state);

// userStateNames says, in constant time, whether |state|'s tag is |token|'s
// among |user|'s.
bool userStateNames(const RecordKey& key, const std::string& user, const std::string& token,
                    const UserNextPasscodeState& state);

// checkUserNextPasscodeState checks |state|'s MAC for |rows| as they are now,
// both PIN verdicts computed whatever the first gave. Not the expiry.
StateCheck checkUserNextPasscodeState(const RecordKey& key, const UserStateRows& rows,
                                      const UserNextPasscodeState& state);

}  // namespace quorvin::store
