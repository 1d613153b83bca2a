// The enrolment hand-over as the soft token sees it, done here with OpenSSL
// from the written rules alone (not the tool's code): read the link printed
// by quorvin enrol, derive the key from the activation code, open the seed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvin::test {

// What `quorvin enrol TOKEN` printed: the link and the activation code.
struct PrintedEnrolment {
  std::string link;
  std::string activationCode;
};

// readPrintedEnrolment finds the "link: " and "activation code" lines.
PrintedEnrolment readPrintedEnrolment(const std::string& out);

// linkPayloadJson decodes the part after "#enrol=" into its JSON text.
std::string linkPayloadJson(const std::string& link);

// openLinkSeed derives the key from |activationCode| as the soft token does
// and opens the link's seed: its 64 uppercase hexadecimal digits, or nothing
// when the code is wrong or the link altered.
std::optional<std::string> openLinkSeed(const std::string& link, const std::string& activationCode);

// base64UrlDecode decodes unpadded base64url; nothing for other text.
std::optional<std::vector<uint8_t>> base64UrlDecode(const std::string& text);

}  // namespace quorvin::test
