#include "enrolment_link.h"

#include <openssl/evp.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

namespace quorvin::test {

PrintedEnrolment readPrintedEnrolment(const std::string& out) {
  PrintedEnrolment printed;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("link: ", 0) == 0) printed.link = line.substr(6);
    if (line.rfind("activation code", 0) == 0) printed.activationCode = line.substr(line.rfind(' ') + 1);
  }
  return printed;
}

std::optional<std::vector<uint8_t>> base64UrlDecode(const std::string& text) {
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::vector<uint8_t> out;
  uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    const auto at = alphabet.find(c);
    if (at == std::string::npos) return std::nullopt;
    bits = bits << 6 | static_cast<uint32_t>(at);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<uint8_t>(bits >> count));
    }
  }
  if (text.size() % 4 == 1) return std::nullopt;
  return out;
}

std::string linkPayloadJson(const std::string& link) {
  const auto at = link.find("#enrol=");
  if (at == std::string::npos) return {};
  const auto bytes = base64UrlDecode(link.substr(at + 7));
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

std::optional<std::string> openLinkSeed(const std::string& link, const std::string& activationCode) {
  const auto payload = nlohmann::json::parse(linkPayloadJson(link), nullptr, false);
  if (!payload.is_object()) return std::nullopt;
  // The activation code as the holder may type it, read by Crockford's rules.
  std::string code;
  for (char c : activationCode) {
    if (c == '-' || c == ' ') continue;
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (c == 'I' || c == 'L') c = '1';
    if (c == 'O') c = '0';
    code += c;
  }
  const auto salt = base64UrlDecode(payload.value("salt", ""));
  const auto iv = base64UrlDecode(payload.value("iv", ""));
  const auto sealed = base64UrlDecode(payload.value("ct", ""));
  if (code.size() != 12 || !salt || !iv || !sealed || sealed->size() != 48 || iv->size() != 12)
    return std::nullopt;
  uint8_t key[32];
  if (PKCS5_PBKDF2_HMAC(code.data(), static_cast<int>(code.size()), salt->data(),
                        static_cast<int>(salt->size()), payload.value("iter", 0), EVP_sha256(),
                        sizeof key, key) != 1)
    return std::nullopt;
  const std::string aad = "quorvin-enrol-v1|" + payload.value("token", std::string()) + "|" +
                          std::to_string(payload.value("exp", int64_t{0}));
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(),
                                                                          EVP_CIPHER_CTX_free);
  uint8_t seed[32];
  uint8_t tag[16];
  std::copy(sealed->begin() + 32, sealed->end(), tag);
  int length = 0, tail = 0;
  const bool opened =
      EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key, iv->data()) == 1 &&
      EVP_DecryptUpdate(context.get(), nullptr, &length,
                        reinterpret_cast<const unsigned char*>(aad.data()),
                        static_cast<int>(aad.size())) == 1 &&
      EVP_DecryptUpdate(context.get(), seed, &length, sealed->data(), 32) == 1 &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, 16, tag) == 1 &&
      EVP_DecryptFinal_ex(context.get(), seed + length, &tail) == 1;
  if (!opened) return std::nullopt;
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string hex;
  for (const uint8_t b : seed) {
    hex += kHex[b >> 4];
    hex += kHex[b & 15];
  }
  return hex;
}

}  // namespace quorvin::test
