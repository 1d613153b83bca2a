#include "service/secrets.h"

#include "src/primitives/secure.h"
#include "service/request_log.h"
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

FileSeen seenNow(const std::string& path) {
  FileSeen seen;
  struct stat info;
  if (path.empty() || lstat(path.c_str(), &info) != 0) return seen;
  seen.exists = true;
  seen.device = info.st_dev;
  seen.inode = info.st_ino;
  seen.size = info.st_size;
  seen.modified = info.st_mtim;
  seen.changed = info.st_ctim;
  return seen;
}

KeyFilesSeen keyFilesNow(const SharedSecrets& secrets) {
  const settings::KeyFiles files = settings::keyFilesOf(secrets.keyFile, secrets.previousKeyFile);
  return KeyFilesSeen{seenNow(files.current), seenNow(files.previous)};
}

bool sameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// loadSeen loads the ring when its files still read as |seen|: noted first,
// so a change during the load is a change the next check sees. The caller
// holds |secrets.reloadMutex|.
bool loadSeen(SharedSecrets& secrets, const KeyFilesSeen& seen, std::string& error) {
  {
    std::lock_guard lock(secrets.mutex);
    secrets.seen = seen;
  }
  auto holder = std::make_shared<KeyHolder>();
  if (!settings::loadKeyRing(secrets.keyFile, secrets.previousKeyFile, holder->keys, error))
    return false;
  // Sealing stays under the previous key until the rows show the current
  // one is theirs.
  holder->heldBack = holder->keys.hasPrevious;
  std::lock_guard lock(secrets.mutex);
  secrets.key = std::move(holder);
  return true;
}

// One log line of the service's, whatever a file name holds.
void say(const std::string& message) {
  std::string line = "quorvin serve: ";
  for (const char c : message) line += (c == '\n' || c == '\r') ? ' ' : c;
  writeLogLine(line + "\n");
}

std::string ringText(const SharedSecrets& secrets, const KeyHolder& holder) {
  const settings::KeyFiles files = settings::keyFilesOf(secrets.keyFile, secrets.previousKeyFile);
  return "current key " + (files.current.empty() ? std::string("from the setting") : files.current) +
         ", previous key " + (holder.keys.hasPrevious ? files.previous : std::string("none"));
}

}  // namespace

bool FileSeen::operator==(const FileSeen& other) const {
  return exists == other.exists && device == other.device && inode == other.inode &&
         size == other.size && sameTime(modified, other.modified) &&
         sameTime(changed, other.changed);
}

std::shared_ptr<const KeyHolder> currentKey(SharedSecrets& secrets) {
  std::lock_guard lock(secrets.mutex);
  return secrets.key;
}

std::shared_ptr<const ClientSecret> currentClientSecret(SharedSecrets& secrets) {
  std::lock_guard lock(secrets.mutex);
  return secrets.clientSecret;
}

bool loadKeyRing(SharedSecrets& secrets, std::string& error) {
  std::lock_guard reloading(secrets.reloadMutex);
  return loadSeen(secrets, keyFilesNow(secrets), error);
}

std::string keyRingText(SharedSecrets& secrets) {
  const std::shared_ptr<const KeyHolder> holder = currentKey(secrets);
  return holder != nullptr ? ringText(secrets, *holder) : std::string("no key ring");
}

namespace {

// reloadIfChanged is reloadKeysIfChanged without the check of a held ring.
KeyReload reloadIfChanged(SharedSecrets& secrets) {
  KeyFilesSeen now = keyFilesNow(secrets);
  {
    std::lock_guard lock(secrets.mutex);
    if (now == secrets.seen) return KeyReload::kUnchanged;
  }
  // Another worker may be loading this very change: wait for it, then look again.
  std::lock_guard reloading(secrets.reloadMutex);
  now = keyFilesNow(secrets);
  {
    std::lock_guard lock(secrets.mutex);
    if (now == secrets.seen) return KeyReload::kUnchanged;
  }
  std::string error;
  if (!loadSeen(secrets, now, error)) {
    say("record key files changed; key ring kept as it was: " + error);
    return KeyReload::kKept;
  }
  say("record key files changed; key ring reloaded (" + keyRingText(secrets) + ")");
  return KeyReload::kReloaded;
}

}  // namespace

KeyReload reloadKeysIfChanged(SharedSecrets& secrets, store::Store* store,
                              const std::function<std::vector<std::string>()>& tokens) {
  const KeyReload reload = reloadIfChanged(secrets);
  if (store == nullptr || !tokens) return reload;
  const std::shared_ptr<const KeyHolder> holder = currentKey(secrets);
  if (holder != nullptr && holder->heldBack) checkHeldKeys(secrets, *store, tokens());
  return reload;
}

void checkHeldKeys(SharedSecrets& secrets, store::Store& store, const std::vector<std::string>& tokens) {
  const std::shared_ptr<const KeyHolder> holder = currentKey(secrets);
  if (holder == nullptr || !holder->heldBack) return;
  // Another worker checking this ring now: this batch runs held back, as
  // before, which loses nothing.
  std::unique_lock checking(holder->checking, std::try_to_lock);
  if (!checking.owns_lock()) return;
  store::KeyRingCounts counts;
  std::string error;
  const store::KeyRing ring = holder->keys.ring();
  // Rows that cannot be read now are read at the next batch; the ring stays
  // held back meanwhile.
  if (!store::checkRowKeys(store, ring, tokens, counts, error)) return;
  // Nothing read proves or disproves a key (unknown ids, damaged rows).
  if (counts.current == 0 && counts.previous == 0) return;
  if (store::currentKeyUnproven(ring, counts)) {
    if (!holder->holdSaid)
      say("key ring held back (" + ringText(secrets, *holder) + "): the current key opens none of the " +
          std::to_string(counts.previous) +
          " records read while the previous key opens them; records stay sealed under the previous "
          "key until the current key opens one (quorvin rekey moves them under it), or put the right "
          "key file back");
    holder->holdSaid = true;
    return;
  }
  holder->heldBack = false;
  if (holder->holdSaid)
    say("key ring no longer held back: the current key opens records (" + ringText(secrets, *holder) + ")");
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
