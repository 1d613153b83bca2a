// The text forms in which token files carry a secret: hexadecimal (a users
// file), Base32 (RFC 4648 section 6; authenticator files and otpauth URIs)
// and Base64 (RFC 4648 section 4; PSKC). Each decoder is strict, writes into
// a caller's buffer of kMaxSecretSize bytes, and gives the size or nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "oath/oath_parameters.h"

namespace quorvin::oath {

// An even number of hexadecimal digits of either case.
std::optional<std::size_t> decodeHexSecret(std::string_view text, uint8_t out[kMaxSecretSize]);

// Base32 letters in either case, with or without the "=" padding to a whole
// group; the bits short of a byte at the end are dropped.
std::optional<std::size_t> decodeBase32Secret(std::string_view text, uint8_t out[kMaxSecretSize]);

// Canonical padded Base64 of at most kMaxSecretSize bytes.
std::optional<std::size_t> decodeBase64(std::string_view text, uint8_t* out, std::size_t capacity);

}  // namespace quorvin::oath
