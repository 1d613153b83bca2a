#include "store/event_folding.h"

#include <iterator>

namespace quorvin::store {

bool refusalToWrite(EventFolding& folding, const std::string& token, bool unknown,
                    const std::string& kind, int64_t now) {
  std::lock_guard lock(folding.mutex);
  const auto fold = [&] {
    folding.folded.fetch_add(1, std::memory_order_relaxed);
    return false;
  };
  if (unknown) {
    if (now < folding.unknownSince || now - folding.unknownSince >= folding.window) {
      folding.unknownSince = now;
      folding.unknownWritten = 0;
    }
    if (folding.unknownWritten >= folding.unknownPerWindow) return fold();
    ++folding.unknownWritten;
    return true;
  }
  std::string key = token;
  key.push_back('\0');
  key.append(kind);
  const auto found = folding.written.find(key);
  if (found != folding.written.end() && now >= found->second &&
      now - found->second < folding.window)
    return fold();
  if (found == folding.written.end() && folding.written.size() >= folding.idsRemembered) {
    // Forget what no longer folds anything; still full, every id is being
    // refused within one window: fold rather than grow.
    for (auto it = folding.written.begin(); it != folding.written.end();)
      it = now - it->second >= folding.window ? folding.written.erase(it) : std::next(it);
    if (folding.written.size() >= folding.idsRemembered) return fold();
  }
  folding.written[key] = now;
  return true;
}

}  // namespace quorvin::store
