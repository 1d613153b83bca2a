// The passcode in storage owned by the call: a fixed buffer, never on the
// heap, wiped when it goes out of scope.
#pragma once

#include <cstddef>
#include <string_view>

namespace quorvin::pam {

inline constexpr size_t kPasscodeDigits = 8;
// A backup code's symbols, without its separators.
inline constexpr size_t kBackupCodeSymbols = 12;
inline constexpr size_t kHashedPasscodeDigits = 32;  // MD5, lowercase hexadecimal
// The longest PIN the service takes (store/pin.h); longer is no PIN.
inline constexpr size_t kPinLongest = 64;

// wipeMemory clears |size| bytes at |data| with a wipe the compiler keeps.
void wipeMemory(void* data, size_t size) noexcept;

// What is sent as "passcode": the 8 digits, or in hashed mode the 32 hex
// digits of their MD5. Both alphabets are closed and need no JSON escaping.
class PasscodeText {
 public:
  PasscodeText() = default;
  ~PasscodeText() { clear(); }
  PasscodeText(const PasscodeText&) = delete;
  PasscodeText& operator=(const PasscodeText&) = delete;

  // assignTyped takes |typed| when it is exactly 8 decimal digits, or two
  // groups of four with one space or one hyphen between them. Returns
  // false, holding nothing, otherwise: a mistyped passcode is no guess and is
  // not sent.
  // It takes as well a user's backup code: twelve symbols of its alphabet,
  // in either case, in three groups of four with a hyphen or a space between
  // them or none at all, held in upper case without them.
  bool assignTyped(const char* typed) noexcept;
  bool assignDigits(const char* typed) noexcept;
  bool assignBackupCode(const char* typed) noexcept;
  // hashInPlace replaces the 8 digits by the lowercase hex of their MD5.
  // Returns false (holding nothing) when the digest is unavailable.
  bool hashInPlace() noexcept;
  void clear() noexcept;

  std::string_view view() const noexcept { return {text_, size_}; }
  bool empty() const noexcept { return size_ == 0; }

 private:
  char text_[kHashedPasscodeDigits + 1] = {};
  size_t size_ = 0;
};

// The PIN typed before the passcode, in the same kind of owned, wiped buffer.
// What the service's request contract takes: well-formed UTF-8 of at most
// kPinLongest bytes, without control characters; the service's policy
// decides the rest.
class PinText {
 public:
  PinText() = default;
  ~PinText() { clear(); }
  PinText(const PinText&) = delete;
  PinText& operator=(const PinText&) = delete;

  // assign takes the |size| bytes at |typed|; returns false, holding
  // nothing, when they are too many, hold a control character or are not
  // well-formed UTF-8.
  bool assign(const char* typed, size_t size) noexcept;
  void clear() noexcept;

  std::string_view view() const noexcept { return {text_, size_}; }
  bool empty() const noexcept { return size_ == 0; }

 private:
  char text_[kPinLongest + 1] = {};
  size_t size_ = 0;
};

// The longest text typed at one prompt that can be a login: the longest
// PIN, then the longest passcode (a backup code with its separators).
inline constexpr size_t kTypedLongest = kPinLongest + kBackupCodeSymbols + 2;

// What the holder typed at one prompt, the PIN (if any) in front of the
// passcode, sent whole as "typed": where the PIN ends depends on the shape
// of the token's codes (6 digits or 8), which the service alone knows.
// Owned, wiped storage as for the other two.
class TypedText {
 public:
  TypedText() = default;
  ~TypedText() { clear(); }
  TypedText(const TypedText&) = delete;
  TypedText& operator=(const TypedText&) = delete;

  // assign takes |typed| when it can be a login at all: at most
  // kTypedLongest bytes of well-formed UTF-8 without control characters
  // (what the service's contract takes in a PIN), ending in a passcode of
  // some shape: 6 or 8 digits, whole or in two halves with one space or
  // hyphen between them, or a backup code as assignBackupCode takes it.
  // Returns false, holding nothing, otherwise: such a text is no guess and is
  // not sent. Whether its shape is the token's is the service's to say.
  bool assign(const char* typed) noexcept;
  void clear() noexcept;

  std::string_view view() const noexcept { return {text_, size_}; }
  bool empty() const noexcept { return size_ == 0; }

 private:
  char text_[kTypedLongest + 1] = {};
  size_t size_ = 0;
};

// splitTyped takes what the holder typed at one prompt: the PIN (perhaps
// none), then the passcode as assignTyped takes it. Returns false, both
// holding nothing, when |typed| does not end in a passcode or its PIN is not
// one. Typed in two groups, the passcode's fifth character from the end is a
// space or a hyphen; typed whole, a digit: the two never read alike,
// whatever the PIN holds. Only for a hashed passcode, whose digest is made
// here of the 8 digits alone; otherwise the whole goes as TypedText.
bool splitTyped(const char* typed, PinText& pin, PasscodeText& passcode) noexcept;

}  // namespace quorvin::pam
