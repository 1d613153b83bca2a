#include "store/keyed_digest.h"

#include <cstring>

#include "src/primitives/bigendian.h"
#include "src/primitives/secure.h"

namespace quorvin::store {
namespace {

void sha256Of(const uint8_t* a, std::size_t aSize, const uint8_t* b, std::size_t bSize,
              uint8_t digest[kSha256DigestSize]) {
  Sha256Context context;
  ScopedWipe<Sha256Context> wipe(context);
  sha256Init(context);
  sha256Update(context, a, static_cast<uint32_t>(aSize));
  sha256Update(context, b, static_cast<uint32_t>(bSize));
  sha256Final(context, digest);
}

}  // namespace

void deriveStoreKey(const RecordKey& key, const char* label, const uint8_t* context,
                    std::size_t contextSize, uint8_t derived[kSha256DigestSize]) {
  // Labels are short constants of this file's callers.
  constexpr std::size_t kLongestLabel = 64;
  uint8_t material[kLongestLabel + 1 + 16];
  ScopedWipe<decltype(material)> wipe(material);
  const std::size_t labelSize = strnlen(label, kLongestLabel) + 1;
  std::memcpy(material, label, labelSize);
  for (int i = 0; i < 4; ++i) putU32BE(material + labelSize + 4 * i, key.words[i]);
  sha256Of(material, labelSize + 16, context, contextSize, derived);
}

void hmacSha256(const uint8_t key[kSha256DigestSize], const uint8_t* message, std::size_t size,
                uint8_t mac[kSha256DigestSize]) {
  struct Working {
    uint8_t pad[kSha256BlockSize];
    uint8_t inner[kSha256DigestSize];
  } w{};
  ScopedWipe<Working> wipe(w);
  for (std::size_t i = 0; i < kSha256BlockSize; ++i)
    w.pad[i] = static_cast<uint8_t>((i < kSha256DigestSize ? key[i] : 0) ^ 0x36);
  sha256Of(w.pad, sizeof w.pad, message, size, w.inner);
  for (uint8_t& byte : w.pad) byte ^= 0x36 ^ 0x5c;
  sha256Of(w.pad, sizeof w.pad, w.inner, sizeof w.inner, mac);
}

}  // namespace quorvin::store
