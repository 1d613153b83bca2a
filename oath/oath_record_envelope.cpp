#include "oath/oath_record_envelope.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>

#include "src/primitives/base64.h"
#include "src/primitives/bigendian.h"
#include "src/primitives/secure.h"
#include "src/primitives/sha256.h"
#include "store/keyed_digest.h"

namespace quorvin::oath {
namespace {

constexpr char kKeyLabel[] = "quorvin oath record v1";
constexpr std::size_t kPrefixLength = sizeof kOathRecordPrefix - 1;
constexpr std::size_t kBase64Length = kOathRecordTextLength - kPrefixLength;

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// The authenticated data: the format's name and version, then the token id,
// so that a record copied onto another token's row does not open there.
std::string associatedData(std::string_view tokenId) {
  std::string aad = "quorvin oath record";
  aad.push_back('\0');
  aad.push_back(static_cast<char>(kOathRecordVersion));
  aad.append(tokenId);
  return aad;
}

struct FormatKey {
  uint8_t bytes[kSha256DigestSize];
  explicit FormatKey(const RecordKey& key) { store::deriveStoreKey(key, kKeyLabel, nullptr, 0, bytes); }
  ~FormatKey() { secureWipe(bytes, sizeof bytes); }
};

// Runs AES-256-GCM over |size| bytes of |in| into |out| (the same size); for
// decryption |tag| is checked, for encryption written. False on any failure.
bool gcm(bool encrypt, const RecordKey& key, std::string_view tokenId, const uint8_t nonce[kOathNonceSize],
         const uint8_t* in, std::size_t size, uint8_t* out, uint8_t tag[kOathTagSize]) {
  const FormatKey formatKey(key);
  CipherContext ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx) return false;
  const std::string aad = associatedData(tokenId);
  int length = 0;
  const auto init = encrypt ? EVP_EncryptInit_ex : EVP_DecryptInit_ex;
  const auto update = encrypt ? EVP_EncryptUpdate : EVP_DecryptUpdate;
  if (init(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kOathNonceSize, nullptr) != 1 ||
      init(ctx.get(), nullptr, nullptr, formatKey.bytes, nonce) != 1 ||
      update(ctx.get(), nullptr, &length, reinterpret_cast<const uint8_t*>(aad.data()),
             static_cast<int>(aad.size())) != 1 ||
      update(ctx.get(), out, &length, in, static_cast<int>(size)) != 1 ||
      static_cast<std::size_t>(length) != size)
    return false;
  if (encrypt) {
    return EVP_EncryptFinal_ex(ctx.get(), out + size, &length) == 1 && length == 0 &&
           EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kOathTagSize, tag) == 1;
  }
  return EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kOathTagSize, tag) == 1 &&
         EVP_DecryptFinal_ex(ctx.get(), out + size, &length) == 1 && length == 0;
}

}  // namespace

std::string sealOathPlaintext(const RecordKey& key, std::string_view tokenId,
                              const uint8_t plaintext[kOathPlaintextSize], const uint8_t nonce[kOathNonceSize]) {
  uint8_t sealed[kOathSealedSize];
  ScopedWipe<decltype(sealed)> wipe(sealed);
  std::memcpy(sealed, nonce, kOathNonceSize);
  if (!gcm(true, key, tokenId, nonce, plaintext, kOathPlaintextSize, sealed + kOathNonceSize,
           sealed + kOathNonceSize + kOathPlaintextSize))
    return {};
  std::string text(kOathRecordTextLength, '\0');
  std::memcpy(text.data(), kOathRecordPrefix, kPrefixLength);
  base64Encode(sealed, static_cast<int32_t>(kOathSealedSize), text.data() + kPrefixLength);
  return text;
}

std::string sealOathRecord(const RecordKey& key, std::string_view tokenId, const OathRecord& record,
                           const uint8_t nonce[kOathNonceSize]) {
  uint8_t plaintext[kOathPlaintextSize];
  ScopedWipe<decltype(plaintext)> wipe(plaintext);
  if (!writeOathPlaintext(record, plaintext)) return {};
  return sealOathPlaintext(key, tokenId, plaintext, nonce);
}

std::string sealOathRecordFresh(const RecordKey& key, std::string_view tokenId, const OathRecord& record) {
  uint8_t nonce[kOathNonceSize];
  if (RAND_bytes(nonce, sizeof nonce) != 1) return {};
  return sealOathRecord(key, tokenId, record, nonce);
}

OathOpenStatus openOathRecord(const RecordKey& key, std::string_view tokenId, std::string_view text,
                              OathRecord& record) {
  if (text.size() != kOathRecordTextLength || text.substr(0, kPrefixLength) != kOathRecordPrefix)
    return OathOpenStatus::kDamaged;
  struct Working {
    uint8_t sealed[base64DecodedSize(static_cast<int32_t>(kBase64Length))];
    char again[kBase64Length];
    uint8_t plaintext[kOathPlaintextSize];
  } w;
  ScopedWipe<Working> wipe(w);
  const char* base64 = text.data() + kPrefixLength;
  // The decoder is lenient; only the canonical text of exactly these bytes
  // is a record, so that no second spelling of a record exists.
  if (base64Decode(base64, static_cast<int32_t>(kBase64Length), w.sealed) !=
      static_cast<int32_t>(kOathSealedSize))
    return OathOpenStatus::kDamaged;
  base64Encode(w.sealed, static_cast<int32_t>(kOathSealedSize), w.again);
  if (std::memcmp(w.again, base64, kBase64Length) != 0) return OathOpenStatus::kDamaged;
  if (!gcm(false, key, tokenId, w.sealed, w.sealed + kOathNonceSize, kOathPlaintextSize, w.plaintext,
           w.sealed + kOathNonceSize + kOathPlaintextSize))
    return OathOpenStatus::kDamaged;
  return readOathPlaintext(w.plaintext, record) ? OathOpenStatus::kOpened : OathOpenStatus::kDamaged;
}

}  // namespace quorvin::oath
