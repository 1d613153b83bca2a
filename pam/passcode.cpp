#include "pam/passcode.h"

#include <openssl/evp.h>
#include <string.h>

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
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestSize = 0;
  const bool ok = EVP_Digest(text_, size_, digest, &digestSize, EVP_md5(), nullptr) == 1 &&
                  digestSize * 2 == kHashedPasscodeDigits;
  clear();
  if (ok) {
    for (unsigned int i = 0; i < digestSize; ++i) {
      text_[2 * i] = kHex[digest[i] >> 4];
      text_[2 * i + 1] = kHex[digest[i] & 0x0f];
    }
    size_ = kHashedPasscodeDigits;
  }
  wipeMemory(digest, sizeof digest);
  return ok;
}

void PasscodeText::clear() noexcept {
  wipeMemory(text_, sizeof text_);
  size_ = 0;
}

}  // namespace quorvin::pam
