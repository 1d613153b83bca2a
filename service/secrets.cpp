#include "service/secrets.h"

#include "src/primitives/secure.h"
#include "settings/key_source.h"
#include "settings/private_file.h"

namespace quorvin::service {
namespace {

void digestOf(std::string_view text, uint8_t digest[kSha256DigestSize]) {
  Sha256Context context;
  sha256Init(context);
  sha256Update(context, reinterpret_cast<const uint8_t*>(text.data()),
               static_cast<uint32_t>(text.size()));
  sha256Final(context, digest);
  secureWipe(&context, sizeof context);
}

}  // namespace

KeyHolder::~KeyHolder() { secureWipe(&key, sizeof key); }

std::shared_ptr<const KeyHolder> currentKey(SharedSecrets& secrets) {
  std::lock_guard lock(secrets.mutex);
  return secrets.key;
}

std::shared_ptr<const ClientSecret> currentClientSecret(SharedSecrets& secrets) {
  std::lock_guard lock(secrets.mutex);
  return secrets.clientSecret;
}

bool loadKeyHolder(const std::string& keyFile, std::shared_ptr<const KeyHolder>& out,
                   std::string& error) {
  auto holder = std::make_shared<KeyHolder>();
  if (!settings::loadKey(keyFile, holder->key, error)) return false;
  out = std::move(holder);
  return true;
}

bool loadClientSecret(const std::string& path, std::shared_ptr<const ClientSecret>& out,
                      std::string& error) {
  // The same rules as the record key's file: regular, not a link, private.
  std::string text;
  std::string why;
  if (!settings::readPrivateFile(path, kMaxClientSecretFile, text, why)) {
    error = "client secret file " + why;
    return false;
  }
  std::size_t length = text.size();
  if (length > 0 && text[length - 1] == '\n') --length;
  bool ok = length >= kMinClientSecretLength;
  for (std::size_t i = 0; ok && i < length; ++i)
    ok = text[i] > ' ' && text[i] != '\x7f';  // one line of visible characters
  if (ok) {
    auto secret = std::make_shared<ClientSecret>();
    digestOf(std::string_view(text.data(), length), secret->digest);
    out = std::move(secret);
  } else {
    error = "client secret file " + path + ": want one line of at least " +
            std::to_string(kMinClientSecretLength) + " visible characters";
  }
  secureWipe(text.data(), text.size());
  return ok;
}

bool bearerMatches(const ClientSecret& secret, std::string_view authorization) {
  constexpr std::string_view kScheme = "Bearer ";
  if (authorization.size() <= kScheme.size() ||
      authorization.substr(0, kScheme.size()) != kScheme)
    return false;
  uint8_t presented[kSha256DigestSize];
  digestOf(authorization.substr(kScheme.size()), presented);
  const bool equal = constantTimeEqual(presented, secret.digest, sizeof presented);
  secureWipe(presented, sizeof presented);
  return equal;
}

}  // namespace quorvin::service
