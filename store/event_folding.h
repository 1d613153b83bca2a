// A bound on the events that refusals append. A refusal does no work (a
// throttled or disabled token, an unknown id), so a client can send them as
// fast as the service answers, and each appended an event of about 110
// bytes: one client could fill the store's disk in days. The service folds
// them instead, in its memory:
//
// - identical refusals of one id (the same id, export, result, reason and
//   front end) within |window| seconds of the one written are one event:
//   the first is written, the others are counted in |folded| only;
// - refusals of unknown ids, which a spray makes all different, are written
//   for at most |unknownPerWindow| a window over the whole service; the
//   others are counted in |folded| only.
//
// So refusals add at most one event a window for each id, reason and front
// end of an existing token, and |unknownPerWindow| a window for all unknown
// ids together. Counted failures (wrong passcodes, wrong PINs) and
// acceptances are always written: the throttle bounds the former.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace quorvin::store {

inline constexpr int64_t kEventFoldSeconds = 60;
inline constexpr std::size_t kUnknownEventsPerWindow = 600;
// Ids whose last refusal is remembered; beyond them (ids refused within one
// window) a refusal is folded unwritten.
inline constexpr std::size_t kFoldedIdsRemembered = 65536;

struct EventFolding {
  int64_t window = kEventFoldSeconds;
  std::size_t unknownPerWindow = kUnknownEventsPerWindow;
  std::size_t idsRemembered = kFoldedIdsRemembered;
  std::atomic<uint64_t> folded{0};  // refusals not written

  std::mutex mutex;
  std::unordered_map<std::string, int64_t> written;  // refusal key -> when written
  int64_t unknownSince = 0;                          // the unknown ids' window
  std::size_t unknownWritten = 0;
};

// refusalToWrite tells whether the event of a refusal of |token| (|unknown|:
// no such token) with |kind| (export, result, reason and front end, joined)
// at |now| is to be written; false counts it as folded.
bool refusalToWrite(EventFolding& folding, const std::string& token, bool unknown,
                    const std::string& kind, int64_t now);

}  // namespace quorvin::store
