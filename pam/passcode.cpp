#include "pam/passcode.h"

#include <string.h>

#include "src/primitives/md5.h"

namespace quorvin::pam {

void wipeMemory(void* data, size_t size) noexcept { explicit_bzero(data, size); }

namespace {

// A backup code's symbols: no 0, O, 1, I or L, which read alike.
constexpr char kBackupSymbols[] = "23456789ABCDEFGHJKMNPQRSTUVWXYZ";
constexpr size_t kBackupLength = kBackupCodeSymbols;

char backupSymbol(char c) noexcept {
  const char upper = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  return upper != '\0' && strchr(kBackupSymbols, upper) != nullptr ? upper : '\0';
}

}  // namespace

bool PasscodeText::assignBackupCode(const char* typed) noexcept {
  clear();
  if (typed == nullptr) return false;
  // Three groups of four, each but the first after one hyphen or space, or
  // none at all; sent without them, in upper case.
  const size_t length = strlen(typed);
  const bool separated = length == kBackupLength + 2;
  if (!separated && length != kBackupLength) return false;
  size_t out = 0;
  for (size_t i = 0; i < length; ++i) {
    if (separated && (i == 4 || i == 9)) {
      if (typed[i] != '-' && typed[i] != ' ') break;
      continue;
    }
    const char symbol = backupSymbol(typed[i]);
    if (symbol == '\0') break;
    text_[out++] = symbol;
  }
  if (out != kBackupLength) {
    clear();
    return false;
  }
  size_ = kBackupLength;
  return true;
}

bool PasscodeText::assignTyped(const char* typed) noexcept {
  clear();
  if (typed == nullptr) return false;
  if (assignDigits(typed)) return true;
  return assignBackupCode(typed);
}

bool PasscodeText::assignDigits(const char* typed) noexcept {
  clear();
  // People type what a soft token shows: two groups of four, perhaps with
  // one space or one hyphen between them.
  constexpr size_t kGroup = kPasscodeDigits / 2;
  const bool separated = typed[0] != '\0' && typed[1] != '\0' && typed[2] != '\0' &&
                         typed[3] != '\0' && (typed[kGroup] == ' ' || typed[kGroup] == '-');
  size_t from = 0;
  for (size_t i = 0; i < kPasscodeDigits; ++i) {
    if (separated && i == kGroup) from = 1;
    const char c = typed[i + from];
    if (c < '0' || c > '9') return false;
  }
  if (typed[kPasscodeDigits + from] != '\0') return false;
  memcpy(text_, typed, kGroup);
  memcpy(text_ + kGroup, typed + kGroup + from, kGroup);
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

namespace {

// wellFormedUtf8 tells whether |size| bytes at |text| are UTF-8 as RFC 3629
// and Unicode's table 3-7 define it (no overlong forms, no surrogates,
// nothing past U+10FFFF): what the service's JSON parser takes in a string.
bool wellFormedUtf8(const unsigned char* text, size_t size) noexcept {
  size_t i = 0;
  while (i < size) {
    const unsigned char lead = text[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    size_t length = 0;
    // The range of the byte after the lead, which rules out the overlong
    // forms, the surrogates and what lies past U+10FFFF.
    unsigned char low = 0x80, high = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
      length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
      length = 3;
      if (lead == 0xe0) low = 0xa0;
      if (lead == 0xed) high = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
      length = 4;
      if (lead == 0xf0) low = 0x90;
      if (lead == 0xf4) high = 0x8f;
    } else {
      return false;
    }
    if (size - i < length || text[i + 1] < low || text[i + 1] > high) return false;
    for (size_t k = 2; k < length; ++k)
      if ((text[i + k] & 0xc0) != 0x80) return false;
    i += length;
  }
  return true;
}

// pinCharacters tells whether the |size| bytes at |typed| are what a PIN may
// hold: no control character, and well-formed UTF-8, since bytes that are
// not the service refuses as a malformed request: they are no PIN, and no
// request is made of them.
bool pinCharacters(const char* typed, size_t size) noexcept {
  const auto* bytes = reinterpret_cast<const unsigned char*>(typed);
  for (size_t i = 0; i < size; ++i)
    if (bytes[i] < 0x20 || bytes[i] == 0x7f) return false;
  return wellFormedUtf8(bytes, size);
}

}  // namespace

bool PinText::assign(const char* typed, size_t size) noexcept {
  clear();
  if (size > kPinLongest || !pinCharacters(typed, size)) return false;
  memcpy(text_, typed, size);
  size_ = size;
  return true;
}

void PinText::clear() noexcept {
  wipeMemory(text_, sizeof text_);
  size_ = 0;
}

namespace {

bool digitsIn(const char* text, size_t count) noexcept {
  for (size_t i = 0; i < count; ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  return true;
}

// Whether the |length| bytes at |typed| end in |digits| digits, whole or in
// two halves with one space or hyphen between them.
bool endsInDigits(const char* typed, size_t length, size_t digits) noexcept {
  const size_t half = digits / 2;
  if (length >= digits + 1) {
    const char between = typed[length - half - 1];
    if ((between == ' ' || between == '-') && digitsIn(typed + length - digits - 1, half) &&
        digitsIn(typed + length - half, half))
      return true;
  }
  return length >= digits && digitsIn(typed + length - digits, digits);
}

bool endsInBackupCode(const char* typed, size_t length) noexcept {
  PasscodeText code;
  return (length >= kBackupLength + 2 && code.assignBackupCode(typed + length - kBackupLength - 2)) ||
         (length >= kBackupLength && code.assignBackupCode(typed + length - kBackupLength));
}

}  // namespace

bool TypedText::assign(const char* typed) noexcept {
  clear();
  if (typed == nullptr) return false;
  const size_t length = strlen(typed);
  if (length == 0 || length > kTypedLongest) return false;
  if (!endsInDigits(typed, length, 8) && !endsInDigits(typed, length, 6) &&
      !endsInBackupCode(typed, length))
    return false;
  // What comes before the passcode is held to what a PIN may hold (PinText);
  // the passcode's own characters are ASCII, so the whole text is held to it.
  if (!pinCharacters(typed, length)) return false;
  memcpy(text_, typed, length);
  size_ = length;
  return true;
}

void TypedText::clear() noexcept {
  wipeMemory(text_, sizeof text_);
  size_ = 0;
}

bool splitTyped(const char* typed, PinText& pin, PasscodeText& passcode) noexcept {
  pin.clear();
  passcode.clear();
  if (typed == nullptr) return false;
  const size_t length = strlen(typed);
  constexpr size_t kGrouped = kPasscodeDigits + 1;
  size_t pinLength = 0;
  if (length >= kGrouped && (typed[length - 5] == ' ' || typed[length - 5] == '-') &&
      passcode.assignDigits(typed + length - kGrouped)) {
    pinLength = length - kGrouped;
  } else if (length >= kPasscodeDigits && passcode.assignDigits(typed + length - kPasscodeDigits)) {
    pinLength = length - kPasscodeDigits;
  } else if (length >= kBackupLength + 2 &&
             passcode.assignBackupCode(typed + length - kBackupLength - 2)) {
    pinLength = length - kBackupLength - 2;
  } else if (length >= kBackupLength && passcode.assignBackupCode(typed + length - kBackupLength)) {
    pinLength = length - kBackupLength;
  } else {
    return false;
  }
  if (pin.assign(typed, pinLength)) return true;
  passcode.clear();
  return false;
}

}  // namespace quorvin::pam
