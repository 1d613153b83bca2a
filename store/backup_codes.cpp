#include "store/backup_codes.h"

#include <cstring>

#include "src/primitives/bigendian.h"
#include "src/primitives/hex.h"
#include "src/primitives/secure.h"
#include "store/keyed_digest.h"
#include "store/random_bytes.h"

namespace quorvin::store {

std::string backupCodeFrom(const uint8_t symbols[kBackupCodeLength]) {
  std::string code;
  for (std::size_t i = 0; i < kBackupCodeLength; ++i) {
    if (i != 0 && i % 4 == 0) code.push_back('-');
    code.push_back(kBackupCodeAlphabet[symbols[i] % kBackupCodeSymbols]);
  }
  return code;
}

bool normaliseBackupCode(std::string_view typed, std::string& code) {
  code.clear();
  for (const char c : typed) {
    if (c == '-' || c == ' ') continue;
    const char upper = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    if (upper == '\0' || std::strchr(kBackupCodeAlphabet, upper) == nullptr ||
        code.size() == kBackupCodeLength) {
      secureWipe(code.data(), code.size());
      code.clear();
      return false;
    }
    code.push_back(upper);
  }
  if (code.size() == kBackupCodeLength) return true;
  secureWipe(code.data(), code.size());
  code.clear();
  return false;
}

bool isScratchCode(std::string_view code) {
  if (code.size() != kScratchCodeDigits) return false;
  for (const char c : code)
    if (c < '0' || c > '9') return false;
  return true;
}

std::string backupCodeDigest(const RecordKey& key, const std::string& user,
                             const std::string& code) {
  std::string message;
  uint8_t length[4];
  putU32BE(length, static_cast<uint32_t>(user.size()));
  message.append(reinterpret_cast<const char*>(length), sizeof length);
  message += user;
  message += code;
  struct Working {
    uint8_t macKey[kSha256DigestSize];
    uint8_t mac[kSha256DigestSize];
  } w{};
  ScopedWipe<Working> wipe(w);
  deriveStoreKey(key, "quorvin store backup code", nullptr, 0, w.macKey);
  hmacSha256(w.macKey, reinterpret_cast<const uint8_t*>(message.data()), message.size(), w.mac);
  secureWipe(message.data(), message.size());
  char text[2 * kSha256DigestSize + 1];
  hexEncodeLower(text, sizeof text, w.mac, static_cast<int32_t>(sizeof w.mac));
  return std::string(text, 2 * kSha256DigestSize);
}

void wipeCodes(std::vector<std::string>& codes) {
  for (std::string& code : codes) secureWipe(code.data(), code.size());
  codes.clear();
}

bool makeBackupCodes(const RecordKey& key, const std::string& user, int count,
                     std::vector<std::string>& codes, std::vector<std::string>& digests) {
  codes.clear();
  digests.clear();
  while (static_cast<int>(codes.size()) < count) {
    // Each symbol from a byte below the largest multiple of the alphabet's
    // size, so that every symbol is as likely.
    uint8_t symbols[kBackupCodeLength];
    for (std::size_t k = 0; k < kBackupCodeLength;) {
      uint8_t byte = 0;
      if (!randomBytes(&byte, 1)) {
        secureWipe(symbols, sizeof symbols);
        wipeCodes(codes);
        digests.clear();
        return false;
      }
      if (byte >= 256 - 256 % kBackupCodeSymbols) continue;
      symbols[k++] = static_cast<uint8_t>(byte % kBackupCodeSymbols);
    }
    // The letters' symbols start at 8.
    bool letter = false;
    for (const uint8_t symbol : symbols) letter = letter || symbol >= 8;
    if (!letter) {
      secureWipe(symbols, sizeof symbols);
      continue;
    }
    codes.push_back(backupCodeFrom(symbols));
    secureWipe(symbols, sizeof symbols);
    std::string normal;
    normaliseBackupCode(codes.back(), normal);
    digests.push_back(backupCodeDigest(key, user, normal));
    secureWipe(normal.data(), normal.size());
  }
  return true;
}

}  // namespace quorvin::store
