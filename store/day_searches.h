// The service's day searches (resync_search.h): the threads that run them,
// made once for the service's life rather than by every batch, and the
// budget that bounds them. Each search costs 2,883 candidates, some 75 to
// 190 microseconds of a core; a spray of wrong logins over many tokens,
// each a first wrong attempt, could otherwise spend every core on them. The
// budget is a rate: at most |perSecond| searches in any second (a bucket of
// one second's worth, refilled as time passes), shared by every store
// worker. Beyond it a wrong login is a plain rejection, counted as every
// wrong login is, and its token's search stays owed (throttle.h).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvin::store {

struct DaySearchRun;

struct DaySearches {
  // Settings, before startDaySearches.
  unsigned threads = 1;      // helpers; the caller of runDaySearches works too
  int64_t perSecond = 500;   // the budget; 0: no searches at all
  // Counts, for the service's metrics.
  std::atomic<uint64_t> searched{0};
  std::atomic<uint64_t> overBudget{0};

  std::mutex mutex;
  std::condition_variable wake;
  std::deque<DaySearchRun*> runs;
  bool stopping = false;
  std::vector<std::thread> helpers;
  double tokens = 0;
  std::chrono::steady_clock::time_point refilled{};

  DaySearches() = default;
  DaySearches(const DaySearches&) = delete;
  DaySearches& operator=(const DaySearches&) = delete;
  ~DaySearches();
};

// startDaySearches starts the helper threads, the budget full.
void startDaySearches(DaySearches& searches);

// admitDaySearch takes |count| searches from the budget at |now|, all or
// none (a user's login searches each of its tokens): false when the budget
// has fewer left (counted once in overBudget).
bool admitDaySearch(DaySearches& searches, std::chrono::steady_clock::time_point now,
                    std::size_t count = 1);

// runDaySearches calls |task| once for each index below |count|, on the
// helpers and the calling thread, and returns when every call has returned.
// Several callers may run at once; each one's own indices are done by then.
void runDaySearches(DaySearches& searches, std::size_t count,
                    const std::function<void(std::size_t)>& task);

// stopDaySearches joins the helpers; runs still going are finished by their
// callers.
void stopDaySearches(DaySearches& searches);

}  // namespace quorvin::store
