#include "oath/hotp.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "src/primitives/bigendian.h"
#include "src/primitives/secure.h"

namespace quorvin::oath {
namespace {

const EVP_MD* digestOf(OathAlgorithm algorithm) {
  switch (algorithm) {
    case OathAlgorithm::kSha1: return EVP_sha1();
    case OathAlgorithm::kSha256: return EVP_sha256();
    case OathAlgorithm::kSha512: return EVP_sha512();
  }
  return nullptr;
}

}  // namespace

bool hotpCode(OathAlgorithm algorithm, int32_t digits, const uint8_t* secret,
              std::size_t secretSize, uint64_t counter, char out[kCodeBufferSize]) {
  out[0] = '\0';
  const EVP_MD* md = digestOf(algorithm);
  if (md == nullptr || !validDigits(digits) || secret == nullptr || secretSize == 0 ||
      secretSize > kMaxSecretSize)
    return false;
  struct Working {
    uint8_t message[8];
    uint8_t mac[EVP_MAX_MD_SIZE];
    uint32_t binary;
  } w{};
  ScopedWipe<Working> wipe(w);
  putU64BE(w.message, counter);
  unsigned int macSize = 0;
  if (HMAC(md, secret, static_cast<int>(secretSize), w.message, sizeof w.message, w.mac, &macSize) ==
          nullptr ||
      macSize < 20)
    return false;
  // Dynamic truncation: the low four bits of the last byte give the offset of
  // four bytes, read big-endian without their top bit.
  const unsigned offset = w.mac[macSize - 1] & 0x0Fu;
  w.binary = (getU32BE(w.mac, static_cast<int32_t>(offset))) & 0x7FFFFFFFu;
  uint32_t modulus = 1;
  for (int32_t i = 0; i < digits; ++i) modulus *= 10;
  uint32_t value = w.binary % modulus;
  for (int32_t i = digits - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out[digits] = '\0';
  return true;
}

}  // namespace quorvin::oath
