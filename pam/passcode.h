// The passcode in storage owned by the call: a fixed buffer, never on the
// heap, wiped when it goes out of scope.
#pragma once

#include <cstddef>
#include <string_view>

namespace quorvin::pam {

inline constexpr size_t kPasscodeDigits = 8;
inline constexpr size_t kHashedPasscodeDigits = 32;  // MD5, lowercase hexadecimal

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
  bool assignTyped(const char* typed) noexcept;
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

}  // namespace quorvin::pam
