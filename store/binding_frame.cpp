#include "store/binding_frame.h"

#include "src/primitives/bigendian.h"
#include "src/primitives/hex.h"
#include "src/primitives/secure.h"
#include "store/keyed_digest.h"

namespace quorvin::store {

void frameField(std::string& message, std::string_view field) {
  uint8_t length[4];
  putU32BE(length, static_cast<uint32_t>(field.size()));
  message.append(reinterpret_cast<const char*>(length), sizeof length);
  message.append(field);
}

void frameNumber(std::string& message, int64_t value) {
  uint8_t bytes[8];
  putU64BE(bytes, static_cast<uint64_t>(value));
  frameField(message, std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

void frameBareNumber(std::string& message, int64_t value) {
  uint8_t bytes[8];
  putU64BE(bytes, static_cast<uint64_t>(value));
  message.append(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

std::string bindingText(const RecordKey& key, const char* label, std::string_view message) {
  struct Working {
    uint8_t macKey[kSha256DigestSize];
    uint8_t mac[kSha256DigestSize];
  } w{};
  ScopedWipe<Working> wipe(w);
  deriveStoreKey(key, label, nullptr, 0, w.macKey);
  hmacSha256(w.macKey, reinterpret_cast<const uint8_t*>(message.data()), message.size(), w.mac);
  static_assert(kBindingTextLength == 2 * kSha256DigestSize);
  char text[kBindingTextLength + 1];
  hexEncodeLower(text, sizeof text, w.mac, static_cast<int32_t>(sizeof w.mac));
  return std::string(text, kBindingTextLength);
}

bool bindingHolds(std::string_view stored, std::string_view expected) {
  return stored.size() == kBindingTextLength && expected.size() == kBindingTextLength &&
         constantTimeEqual(expected.data(), stored.data(), kBindingTextLength);
}

}  // namespace quorvin::store
