// PSKC key containers (RFC 6030, "pskc"): HOTP and TOTP keys with their
// secrets as plain values, or encrypted under a pre-shared key with
// AES-128-CBC and each encrypted value's MAC (HMAC-SHA1 under the
// container's MAC key, itself encrypted under the pre-shared key) checked.
// A container with any value whose MAC fails imports nothing.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "oath/imported_token.h"

namespace quorvin::oath {

struct PskcOptions {
  // The pre-shared key (16 bytes) for containers whose values are encrypted.
  std::vector<uint8_t> preSharedKey;
  // Users of the keys, by key Id; a key not listed is its own user.
  std::map<std::string, std::string> users;
};

// importPskc reads the container |text|. Each key's Id is its token id; its
// counter, time step, digits and algorithm are taken from the file.
ImportResult importPskc(std::string_view text, const PskcOptions& options);

}  // namespace quorvin::oath
