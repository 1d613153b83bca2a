#include "tools/enrol/enrol_link.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "src/primitives/secure.h"

namespace quorvin::enrol {
namespace {

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

}  // namespace

std::string associatedData(const std::string& token, int64_t expires) {
  return "quorvin-enrol-v1|" + token + "|" + std::to_string(expires);
}

std::string base64Url(const uint8_t* data, std::size_t size) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((size * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    const uint32_t v = uint32_t{data[i]} << 16 | uint32_t{data[i + 1]} << 8 | data[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kAlphabet[(v >> shift) & 0x3f]);
  }
  if (size - i == 1) {
    const uint32_t v = uint32_t{data[i]} << 16;
    out.push_back(kAlphabet[(v >> 18) & 0x3f]);
    out.push_back(kAlphabet[(v >> 12) & 0x3f]);
  } else if (size - i == 2) {
    const uint32_t v = uint32_t{data[i]} << 16 | uint32_t{data[i + 1]} << 8;
    out.push_back(kAlphabet[(v >> 18) & 0x3f]);
    out.push_back(kAlphabet[(v >> 12) & 0x3f]);
    out.push_back(kAlphabet[(v >> 6) & 0x3f]);
  }
  return out;
}

bool sealLinkPayload(const uint8_t (&seed)[kSeedBytes], const std::string& activationCode,
                     const LinkFields& fields, int iterations, std::string& payload,
                     std::string& error) {
  struct Working {
    uint8_t salt[kSaltBytes];
    uint8_t iv[kIvBytes];
    uint8_t key[32];
    uint8_t sealed[kSeedBytes + kTagBytes];
  } w{};
  ScopedWipe<Working> wipe(w);
  if (RAND_bytes(w.salt, sizeof w.salt) != 1 || RAND_bytes(w.iv, sizeof w.iv) != 1) {
    error = "the random source failed";
    return false;
  }
  if (PKCS5_PBKDF2_HMAC(activationCode.data(), static_cast<int>(activationCode.size()), w.salt,
                        sizeof w.salt, iterations, EVP_sha256(), sizeof w.key, w.key) != 1) {
    error = "the key derivation failed";
    return false;
  }
  const std::string aad = associatedData(fields.token, fields.expires);
  std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> context(EVP_CIPHER_CTX_new());
  int length = 0, tail = 0;
  const bool sealed =
      context != nullptr &&
      EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, w.key, w.iv) == 1 &&
      EVP_EncryptUpdate(context.get(), nullptr, &length,
                        reinterpret_cast<const unsigned char*>(aad.data()),
                        static_cast<int>(aad.size())) == 1 &&
      EVP_EncryptUpdate(context.get(), w.sealed, &length, seed, kSeedBytes) == 1 &&
      length == static_cast<int>(kSeedBytes) &&
      EVP_EncryptFinal_ex(context.get(), w.sealed + length, &tail) == 1 && tail == 0 &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, w.sealed + kSeedBytes) ==
          1;
  if (!sealed) {
    error = "the cipher failed";
    return false;
  }
  // Keys in the order the soft token expects; dump() writes no spaces.
  nlohmann::ordered_json object;
  object["v"] = 1;
  object["token"] = fields.token;
  object["label"] = fields.label;
  object["exp"] = fields.expires;
  object["iat"] = fields.issued;
  object["iter"] = iterations;
  object["salt"] = base64Url(w.salt, sizeof w.salt);
  object["iv"] = base64Url(w.iv, sizeof w.iv);
  object["ct"] = base64Url(w.sealed, sizeof w.sealed);
  std::string json;
  try {
    json = object.dump();
  } catch (const nlohmann::json::exception&) {
    error = "the label is not UTF-8 text";
    return false;
  }
  payload = base64Url(reinterpret_cast<const uint8_t*>(json.data()), json.size());
  return true;
}

}  // namespace quorvin::enrol
