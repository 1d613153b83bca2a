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
// ids together.
//
// The exact repeat of a wrong attempt (the same passcode and PIN within the
// throttle's repeat window, which the throttle does not count again) is
// folded alike, by its id, export, result, reason, user and whole origin:
// front end, client address (its port left out, so that a front end's
// connections are one origin), NAS, calling station, PAM service, host and
// terminal. A repeat from another origin is written with it, so each origin
// a wrong attempt came from stays in the log, once a window.
//
// Counted failures (wrong passcodes, wrong PINs) and acceptances are always
// written: the throttle bounds the former.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "store/origin.h"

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
  // A refusal's key, or a repeat's digest -> when written.
  std::unordered_map<std::string, int64_t> written;
  int64_t unknownSince = 0;                          // the unknown ids' window
  std::size_t unknownWritten = 0;
};

// refusalToWrite tells whether the event of a refusal of |token| (|unknown|:
// no such token) with |kind| (export, result, reason and front end, joined)
// at |now| is to be written; false counts it as folded.
bool refusalToWrite(EventFolding& folding, const std::string& token, bool unknown,
                    const std::string& kind, int64_t now);

// repeatToWrite tells whether the event of an uncounted repeat of a wrong
// attempt on |token| at |now| is to be written; false counts it as folded.
// Its key is a digest of every field named above, so that an origin's
// length does not weigh on the memory.
bool repeatToWrite(EventFolding& folding, const std::string& token, std::string_view exportName,
                   std::string_view result, std::string_view reason, const Origin& origin,
                   const std::string& user, int64_t now);

}  // namespace quorvin::store
