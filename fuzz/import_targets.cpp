// The importers' fuzz targets, one a format: any bytes as a file. The
// input is the file whole, but for the PSKC target, whose first byte chooses
// the pre-shared key (bit 0: the key of the RFC 6030 samples, else none).
// Each returns 0 for a file refused, 1 for one imported; checkImport says
// what either must look like, and a second run must give the same.
#include <string_view>

#include "import_checks.h"
#include "oath/import_google_authenticator.h"
#include "oath/import_otpauth.h"
#include "oath/import_pskc.h"
#include "oath/import_usersfile.h"

namespace quorvin::fuzz {
namespace {

std::string_view textOf(const uint8_t* data, std::size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

template <typename Import>
int twice(Import import, const char* format) {
  const oath::ImportResult first = import();
  const oath::ImportResult second = import();
  QUORVIN_FUZZ_REQUIRE(first.refusals == second.refusals && first.tokens.size() == second.tokens.size());
  return checkImport(first, format);
}

}  // namespace

int runImportUsersfileInput(const uint8_t* data, std::size_t size) {
  return twice([&] { return oath::importUsersFile(textOf(data, size), 3600); }, "oath-usersfile");
}

int runImportGoogleAuthenticatorInput(const uint8_t* data, std::size_t size) {
  return twice([&] { return oath::importGoogleAuthenticator(textOf(data, size), "fuzz"); }, "google-authenticator");
}

int runImportOtpauthInput(const uint8_t* data, std::size_t size) {
  return twice([&] { return oath::importOtpauth(textOf(data, size)); }, "otpauth");
}

int runImportPskcInput(const uint8_t* data, std::size_t size) {
  oath::PskcOptions options;
  if (size > 0 && (data[0] & 1))
    options.preSharedKey = {0x12, 0x34, 0x56, 0x78, 0x90, 0x12, 0x34, 0x56,
                            0x78, 0x90, 0x12, 0x34, 0x56, 0x78, 0x90, 0x12};
  const std::string_view text = size > 0 ? textOf(data + 1, size - 1) : std::string_view();
  return twice([&] { return oath::importPskc(text, options); }, "pskc");
}

}  // namespace quorvin::fuzz
