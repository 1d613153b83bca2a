#include "service/secrets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "primitives/secure.h"
#include "settings/key_source.h"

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

// readPrivateFile reads a small regular file that only its owner may read or
// write, as the record key's file must be.
bool readPrivateFile(const std::string& path, std::string& out, std::string& error) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  struct stat info {};
  bool ok = fstat(fd, &info) == 0;
  if (ok && !S_ISREG(info.st_mode)) {
    error = path + ": not a regular file";
    ok = false;
  } else if (ok && (info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    error = path + ": readable or writable by other users (chmod 600)";
    ok = false;
  } else if (ok && info.st_size > 4096) {
    error = path + ": too large for a secret";
    ok = false;
  }
  char buffer[4097];
  ssize_t total = 0;
  while (ok) {
    const ssize_t n = read(fd, buffer + total, sizeof buffer - 1 - static_cast<std::size_t>(total));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = path + ": " + std::strerror(errno);
      ok = false;
    }
    if (n <= 0) break;
    total += n;
  }
  close(fd);
  if (ok) out.assign(buffer, static_cast<std::size_t>(total));
  secureWipe(buffer, sizeof buffer);
  return ok;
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
  std::string text;
  if (!readPrivateFile(path, text, error)) {
    error = "client secret file " + error;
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
