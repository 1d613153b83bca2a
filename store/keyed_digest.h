// Keyed digests the store computes under keys derived from the record key:
// each use has a label of its own, so no two uses (and never the record key
// itself) share a key.
#pragma once

#include <cstddef>
#include <cstdint>

#include "src/primitives/sha256.h"
#include "src/record/record_cipher.h"

namespace quorvin::store {

// deriveStoreKey writes into |derived| the SHA-256 of |label| (with its NUL),
// the record key's four words big-endian, and |context|. |label| names the
// use; |context| narrows it further (a token id), or is empty.
void deriveStoreKey(const RecordKey& key, const char* label, const uint8_t* context,
                    std::size_t contextSize, uint8_t derived[kSha256DigestSize]);

// hmacSha256 writes the HMAC-SHA-256 (RFC 2104) of |message| under a 32-byte
// |key| into |mac|.
void hmacSha256(const uint8_t key[kSha256DigestSize], const uint8_t* message, std::size_t size,
                uint8_t mac[kSha256DigestSize]);

}  // namespace quorvin::store
