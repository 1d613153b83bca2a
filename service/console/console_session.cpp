#include "service/console/console_session.h"

#include <vector>

#include "src/primitives/hex.h"
#include "src/primitives/secure.h"
#include "src/primitives/sha256.h"
#include "store/random_bytes.h"

namespace quorvin::service::console {
namespace {

constexpr std::size_t kSecretBytes = 32;

bool randomHex(std::string& out) {
  uint8_t bytes[kSecretBytes];
  if (!store::randomBytes(bytes, sizeof bytes)) return false;
  char text[2 * kSecretBytes + 1];
  hexEncodeLower(text, sizeof text, bytes, static_cast<int32_t>(sizeof bytes));
  out.assign(text, 2 * kSecretBytes);
  secureWipe(bytes, sizeof bytes);
  secureWipe(text, sizeof text);
  return true;
}

std::string keyOf(const std::string& id) {
  Sha256Context context;
  sha256Init(context);
  sha256Update(context, reinterpret_cast<const uint8_t*>(id.data()),
               static_cast<uint32_t>(id.size()));
  uint8_t digest[kSha256DigestSize];
  sha256Final(context, digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

}  // namespace

bool sameSecret(const std::string& a, const std::string& b) {
  return a.size() == b.size() && constantTimeEqual(a.data(), b.data(), a.size());
}

bool SessionTable::expired(const Session& session, int64_t now) const {
  return now - session.lastSeen >= limits_.idle || now - session.created >= limits_.lifetime;
}

bool SessionTable::open(const std::string& account, int64_t now, NewSession& made) {
  if (!randomHex(made.id) || !randomHex(made.csrf)) return false;
  const std::lock_guard lock(mutex_);
  for (auto it = sessions_.begin(); it != sessions_.end();)
    it = expired(it->second, now) ? sessions_.erase(it) : std::next(it);
  if (sessions_.size() >= kMostSessions) {
    auto oldest = sessions_.begin();
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it)
      if (it->second.lastSeen < oldest->second.lastSeen) oldest = it;
    sessions_.erase(oldest);
  }
  sessions_[keyOf(made.id)] = Session{account, made.csrf, now, now};
  return true;
}

std::optional<Session> SessionTable::find(const std::string& id, int64_t now) {
  if (id.empty()) return std::nullopt;
  const std::lock_guard lock(mutex_);
  const auto it = sessions_.find(keyOf(id));
  if (it == sessions_.end()) return std::nullopt;
  if (expired(it->second, now)) {
    sessions_.erase(it);
    return std::nullopt;
  }
  it->second.lastSeen = now;
  return it->second;
}

void SessionTable::close(const std::string& id) {
  const std::lock_guard lock(mutex_);
  sessions_.erase(keyOf(id));
}

void SessionTable::closeAccount(const std::string& account) {
  const std::lock_guard lock(mutex_);
  for (auto it = sessions_.begin(); it != sessions_.end();)
    it = it->second.account == account ? sessions_.erase(it) : std::next(it);
}

}  // namespace quorvin::service::console
