// The enrolment link: the soft token's address with, after "#enrol=", the
// token's seed encrypted under a key derived from the activation code. The
// part after '#' never reaches a web server, and without the activation
// code the link does not give the seed away.
//
//   payload = base64url, unpadded, of the JSON object (in this order, no spaces)
//     {"v":1,"token":T,"label":L,"exp":EXPIRY,"iat":ISSUED,"iter":ITERATIONS,
//      "salt":b64url(16 random bytes),"iv":b64url(12 random bytes),
//      "ct":b64url(AES-256-GCM ciphertext of the 32 seed bytes + 16-byte tag)}
//   key = PBKDF2-HMAC-SHA-256(normalised activation code, salt, ITERATIONS, 32)
//   additional authenticated data = "quorvin-enrol-v1|" T "|" EXPIRY
#pragma once

#include <cstdint>
#include <string>

namespace quorvin::enrol {

inline constexpr std::size_t kSeedBytes = 32;
inline constexpr std::size_t kSaltBytes = 16;
inline constexpr std::size_t kIvBytes = 12;
inline constexpr std::size_t kTagBytes = 16;
inline constexpr int kLinkIterations = 600000;
inline constexpr char kLinkMarker[] = "#enrol=";

struct LinkFields {
  std::string token;
  std::string label;  // UTF-8; may be empty
  int64_t expires;    // epoch seconds
  int64_t issued;     // epoch seconds; shown by the app, not sealed in
};

// associatedData is the text the cipher authenticates beside the seed, so
// that a link's token id and expiry cannot be swapped for another's.
std::string associatedData(const std::string& token, int64_t expires);

// sealLinkPayload encrypts |seed| under |activationCode| (normalised) and
// writes the payload into |payload|. False with |error| (no secret in it)
// when the random source or the cipher fails, or the label is not UTF-8.
bool sealLinkPayload(const uint8_t (&seed)[kSeedBytes], const std::string& activationCode,
                     const LinkFields& fields, int iterations, std::string& payload,
                     std::string& error);

// base64Url encodes |size| bytes as base64url without padding.
std::string base64Url(const uint8_t* data, std::size_t size);

}  // namespace quorvin::enrol
