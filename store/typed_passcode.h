// What a holder typed at one prompt, the PIN (if any) in front of the
// passcode, as RADIUS's User-Password and the PAM conversation carry it.
// Where the PIN ends depends on the passcode's shape, and that is the
// token's: a 6-digit token's code, an 8-digit token's, or one of the user's
// backup codes. Only the store knows which tokens a login reaches, so the
// typed text goes there whole and is split there, once per shape the
// login's tokens have (typedPinSplit).
//
// Each shape splits a text in at most one way, and whether it does depends
// on the text alone: so which splits exist, and so what a login computes for
// them, is the same whatever the token's PIN is, or whether it has one.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace quorvin::store {

enum class PasscodeShape : std::size_t {
  kEightDigits = 0,  // a Quorvin token's or an 8-digit OATH token's: 8 digits, or 4, a space or hyphen, 4
  kSixDigits = 1,    // a 6-digit OATH token's: 6 digits, or 3, a space or hyphen, 3
  kBackupCode = 2,   // backup_codes.h: 12 symbols, or three groups of four with a space or hyphen
};
inline constexpr std::size_t kPasscodeShapes = 3;
// The order a login that matched nothing takes its verdict in: the first
// shape its text splits into among those it was judged for.
inline constexpr std::array<PasscodeShape, kPasscodeShapes> kShapeOrder{
    PasscodeShape::kEightDigits, PasscodeShape::kSixDigits, PasscodeShape::kBackupCode};

inline constexpr std::size_t shapeIndex(PasscodeShape shape) {
  return static_cast<std::size_t>(shape);
}

// shapeOfDigits gives the shape of a token whose codes have |digits| digits;
// false for a count no token has (an unreadable record gives 0).
bool shapeOfDigits(int digits, PasscodeShape& shape);

// The two halves of a typed text for one shape, each wiped when it goes.
// |passcode| is what the token's verifier takes: the digits without their
// separator, or the backup code as typed (backup_codes.h reads it).
struct TypedSplit {
  bool split = false;  // the text ends in a passcode of the shape
  std::string pin;
  std::string passcode;
  TypedSplit() = default;
  TypedSplit(const TypedSplit&) = delete;
  TypedSplit& operator=(const TypedSplit&) = delete;
  ~TypedSplit();
};

// typedPinSplit splits |typed| for |shape|. Where it does not end in a
// passcode of that shape, |out.split| is false, |out.pin| is empty and
// |out.passcode| is the whole text, which the token's verifier rejects as
// malformed: a wrong login like any other, never an error.
void typedPinSplit(std::string_view typed, PasscodeShape shape, TypedSplit& out);

// typedSplitsInto tells whether |typed| ends in a passcode of |shape|.
bool typedSplitsInto(std::string_view typed, PasscodeShape shape);

// typedIsBarePasscode tells whether |typed| is a passcode of some shape with
// nothing in front: a text that, split for that shape, gives no PIN.
bool typedIsBarePasscode(std::string_view typed);

}  // namespace quorvin::store
