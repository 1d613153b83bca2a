// The secrets a running service holds: the record key and the digest of the
// client secret. Both can be replaced while requests run (SIGHUP); readers
// take a reference for as long as they use one, so a reload never pulls a
// key out from under a batch.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "src/primitives/sha256.h"
#include "src/record/record_cipher.h"

namespace quorvin::service {

// A loaded record key, wiped when the last reader lets it go.
struct KeyHolder {
  RecordKey key;
  KeyHolder() = default;
  KeyHolder(const KeyHolder&) = delete;
  KeyHolder& operator=(const KeyHolder&) = delete;
  ~KeyHolder();
};

// The client secret as the service keeps it: only its SHA-256 digest, so the
// secret itself is wiped right after loading and a comparison takes the same
// time whatever the length of what a client sent.
struct ClientSecret {
  uint8_t digest[kSha256DigestSize];
};

// A client secret shorter than this is refused: it guards every TCP listener.
inline constexpr std::size_t kMinClientSecretLength = 16;
// A client secret file holds one line; a larger file is refused.
inline constexpr std::size_t kMaxClientSecretFile = 1024;

struct SharedSecrets {
  std::mutex mutex;
  std::shared_ptr<const KeyHolder> key;
  std::shared_ptr<const ClientSecret> clientSecret;  // null: no TCP listener needs one
};

std::shared_ptr<const KeyHolder> currentKey(SharedSecrets& secrets);
std::shared_ptr<const ClientSecret> currentClientSecret(SharedSecrets& secrets);

// loadKeyHolder loads the record key as the tool does (see settings/key_source.h).
bool loadKeyHolder(const std::string& keyFile, std::shared_ptr<const KeyHolder>& out,
                   std::string& error);

// loadClientSecret reads the client secret from |path|, a private file as
// the record key's is: one line, at least kMinClientSecretLength characters,
// a trailing newline ignored. |error| never holds any of it.
bool loadClientSecret(const std::string& path, std::shared_ptr<const ClientSecret>& out,
                      std::string& error);

// bearerMatches checks an Authorization header's value against |secret|:
// "Bearer " then the secret, compared in constant time.
bool bearerMatches(const ClientSecret& secret, std::string_view authorization);

}  // namespace quorvin::service
