#include "store/event_folding.h"

#include <iterator>

#include "src/primitives/sha256.h"

namespace quorvin::store {
namespace {

bool foldedNow(EventFolding& folding) {
  folding.folded.fetch_add(1, std::memory_order_relaxed);
  return false;
}

// Whether the event of |key| at |now| is the first within the window of the
// one written, remembered if so; with |folding|'s mutex held.
bool firstInWindow(EventFolding& folding, std::string key, int64_t now) {
  const auto found = folding.written.find(key);
  if (found != folding.written.end() && now >= found->second &&
      now - found->second < folding.window)
    return foldedNow(folding);
  if (found == folding.written.end() && folding.written.size() >= folding.idsRemembered) {
    // Forget what no longer folds anything; still full, every id is being
    // refused within one window: fold rather than grow.
    for (auto it = folding.written.begin(); it != folding.written.end();)
      it = now - it->second >= folding.window ? folding.written.erase(it) : std::next(it);
    if (folding.written.size() >= folding.idsRemembered) return foldedNow(folding);
  }
  folding.written[std::move(key)] = now;
  return true;
}

// The client's address without its port: "ADDRESS:PORT" or "[ADDRESS]:PORT"
// as the service writes a TCP peer, anything else as it is.
std::string_view peerAddress(std::string_view peer) {
  const std::size_t colon = peer.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == peer.size()) return peer;
  for (std::size_t i = colon + 1; i < peer.size(); ++i)
    if (peer[i] < '0' || peer[i] > '9') return peer;
  return peer.substr(0, colon);
}

}  // namespace

bool repeatToWrite(EventFolding& folding, const std::string& token, std::string_view exportName,
                   std::string_view result, std::string_view reason, const Origin& origin,
                   const std::string& user, int64_t now) {
  Sha256Context context;
  sha256Init(context);
  // Each field with its length before it, so that no two lists of fields
  // join into the same bytes.
  for (const std::string_view field :
       {std::string_view("repeat"), std::string_view(token), exportName, result, reason,
        std::string_view(origin.frontEnd), peerAddress(origin.peer), std::string_view(origin.nas),
        std::string_view(origin.station), std::string_view(origin.service),
        std::string_view(origin.rhost), std::string_view(origin.tty), std::string_view(user)}) {
    uint8_t length[8];
    for (std::size_t i = 0; i < sizeof length; ++i)
      length[i] = static_cast<uint8_t>(static_cast<uint64_t>(field.size()) >> (8 * i));
    sha256Update(context, length, sizeof length);
    sha256Update(context, reinterpret_cast<const uint8_t*>(field.data()),
                 static_cast<uint32_t>(field.size()));
  }
  uint8_t digest[kSha256DigestSize];
  sha256Final(context, digest);
  // A refusal's key starts with its id, which is never empty: a leading NUL
  // keeps the two kinds of key apart.
  std::string key(1, '\0');
  key.append(reinterpret_cast<const char*>(digest), sizeof digest);
  std::lock_guard lock(folding.mutex);
  return firstInWindow(folding, std::move(key), now);
}

bool refusalToWrite(EventFolding& folding, const std::string& token, bool unknown,
                    const std::string& kind, int64_t now) {
  std::lock_guard lock(folding.mutex);
  if (unknown) {
    if (now < folding.unknownSince || now - folding.unknownSince >= folding.window) {
      folding.unknownSince = now;
      folding.unknownWritten = 0;
    }
    if (folding.unknownWritten >= folding.unknownPerWindow) return foldedNow(folding);
    ++folding.unknownWritten;
    return true;
  }
  std::string key = token;
  key.push_back('\0');
  key.append(kind);
  return firstInWindow(folding, std::move(key), now);
}

}  // namespace quorvin::store
