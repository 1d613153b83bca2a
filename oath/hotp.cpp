#include "oath/hotp.h"

#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/params.h>

#include "src/primitives/bigendian.h"
#include "src/primitives/secure.h"

namespace quorvin::oath {
namespace {

const char* digestName(OathAlgorithm algorithm) {
  switch (algorithm) {
    case OathAlgorithm::kSha1: return "SHA1";
    case OathAlgorithm::kSha256: return "SHA2-256";
    case OathAlgorithm::kSha512: return "SHA2-512";
  }
  return nullptr;
}

struct MacContext {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = mac == nullptr ? nullptr : EVP_MAC_CTX_new(mac);
  ~MacContext() {
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
  }
};

// Dynamic truncation: the low four bits of the last byte give the offset of
// four bytes, read big-endian without their top bit, then |digits| decimal
// digits of it.
void truncate(const uint8_t* mac, std::size_t macSize, int32_t digits, char out[kCodeBufferSize]) {
  const unsigned offset = mac[macSize - 1] & 0x0Fu;
  uint32_t value = getU32BE(mac, static_cast<int32_t>(offset)) & 0x7FFFFFFFu;
  uint32_t modulus = 1;
  for (int32_t i = 0; i < digits; ++i) modulus *= 10;
  value %= modulus;
  for (int32_t i = digits - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out[digits] = '\0';
}

}  // namespace

bool hotpCodes(OathAlgorithm algorithm, int32_t digits, const uint8_t* secret, std::size_t secretSize,
               const uint64_t* counters, std::size_t count, char (*out)[kCodeBufferSize]) {
  for (std::size_t i = 0; i < count; ++i) out[i][0] = '\0';
  const char* digest = digestName(algorithm);
  if (digest == nullptr || !validDigits(digits) || secret == nullptr || secretSize == 0 ||
      secretSize > kMaxSecretSize)
    return false;
  MacContext context;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", const_cast<char*>(digest), 0),
                         OSSL_PARAM_construct_end()};
  if (context.ctx == nullptr || EVP_MAC_init(context.ctx, secret, secretSize, params) != 1) return false;
  struct Working {
    uint8_t message[8];
    uint8_t mac[EVP_MAX_MD_SIZE];
  } w{};
  ScopedWipe<Working> wipe(w);
  for (std::size_t i = 0; i < count; ++i) {
    putU64BE(w.message, counters[i]);
    std::size_t macSize = 0;
    // After the first code a null key keeps the key and its padded blocks.
    const bool ok = (i == 0 || EVP_MAC_init(context.ctx, nullptr, 0, nullptr) == 1) &&
                    EVP_MAC_update(context.ctx, w.message, sizeof w.message) == 1 &&
                    EVP_MAC_final(context.ctx, w.mac, &macSize, sizeof w.mac) == 1 && macSize >= 20;
    if (!ok) {
      for (std::size_t j = 0; j < count; ++j) secureWipe(out[j], kCodeBufferSize);
      return false;
    }
    truncate(w.mac, macSize, digits, out[i]);
  }
  return true;
}

bool hotpCode(OathAlgorithm algorithm, int32_t digits, const uint8_t* secret,
              std::size_t secretSize, uint64_t counter, char out[kCodeBufferSize]) {
  char (*codes)[kCodeBufferSize] = reinterpret_cast<char (*)[kCodeBufferSize]>(out);
  return hotpCodes(algorithm, digits, secret, secretSize, &counter, 1, codes);
}

}  // namespace quorvin::oath
