#include "pam/passcode.h"

#include <string.h>

#include "src/primitives/md5.h"

namespace quorvin::pam {

void wipeMemory(void* data, size_t size) noexcept { explicit_bzero(data, size); }

bool PasscodeText::assignTyped(const char* typed) noexcept {
  clear();
  if (typed == nullptr) return false;
  for (size_t i = 0; i < kPasscodeDigits; ++i) {
    if (typed[i] < '0' || typed[i] > '9') return false;
  }
  if (typed[kPasscodeDigits] != '\0') return false;
  memcpy(text_, typed, kPasscodeDigits);
  size_ = kPasscodeDigits;
  return true;
}

bool PasscodeText::hashInPlace() noexcept {
  static constexpr char kHex[] = "0123456789abcdef";
  if (size_ != kPasscodeDigits) {
    clear();
    return false;
  }
  static_assert(kMd5DigestSize * 2 == kHashedPasscodeDigits);
  uint8_t digest[kMd5DigestSize];
  Md5Context context;
  md5Init(context);
  md5Update(context, reinterpret_cast<const uint8_t*>(text_), static_cast<uint32_t>(size_));
  md5Final(digest, context);  // wipes the context
  clear();
  for (size_t i = 0; i < kMd5DigestSize; ++i) {
    text_[2 * i] = kHex[digest[i] >> 4];
    text_[2 * i + 1] = kHex[digest[i] & 0x0f];
  }
  size_ = kHashedPasscodeDigits;
  wipeMemory(digest, sizeof digest);
  return true;
}

void PasscodeText::clear() noexcept {
  wipeMemory(text_, sizeof text_);
  size_ = 0;
}

}  // namespace quorvin::pam
