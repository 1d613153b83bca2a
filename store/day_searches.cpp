#include "store/day_searches.h"

#include <pthread.h>

#include <algorithm>
#include <system_error>

namespace quorvin::store {

// One caller's searches: indices handed out one at a time to whoever asks,
// the caller among them.
struct DaySearchRun {
  std::size_t count = 0;
  const std::function<void(std::size_t)>* task = nullptr;
  std::size_t next = 0;      // under the pool's mutex
  std::size_t finished = 0;  // under the pool's mutex
  std::condition_variable done;
};

namespace {

// takeIndex gives the next index of the oldest run that has one, and that
// run; false when none has. The caller holds |searches.mutex|.
bool takeIndex(DaySearches& searches, DaySearchRun*& run, std::size_t& index) {
  for (DaySearchRun* candidate : searches.runs) {
    if (candidate->next < candidate->count) {
      run = candidate;
      index = candidate->next++;
      return true;
    }
  }
  return false;
}

void finishIndex(DaySearches& searches, DaySearchRun& run) {
  std::lock_guard lock(searches.mutex);
  if (++run.finished == run.count) run.done.notify_all();
}

void helperLoop(DaySearches& searches) {
  pthread_setname_np(pthread_self(), "quorvin-search");
  for (;;) {
    DaySearchRun* run = nullptr;
    std::size_t index = 0;
    {
      std::unique_lock lock(searches.mutex);
      searches.wake.wait(lock,
                         [&] { return searches.stopping || takeIndex(searches, run, index); });
      if (run == nullptr) return;  // stopping
    }
    (*run->task)(index);
    finishIndex(searches, *run);
  }
}

}  // namespace

DaySearches::~DaySearches() { stopDaySearches(*this); }

void startDaySearches(DaySearches& searches) {
  searches.tokens = static_cast<double>(searches.perSecond);
  searches.refilled = std::chrono::steady_clock::now();
  try {
    for (unsigned i = 0; i < searches.threads; ++i)
      searches.helpers.emplace_back(helperLoop, std::ref(searches));
  } catch (const std::system_error&) {
    // No thread to be had: the callers do their searches themselves.
  }
}

bool admitDaySearch(DaySearches& searches, std::chrono::steady_clock::time_point now,
                    std::size_t count) {
  std::lock_guard lock(searches.mutex);
  const double rate = static_cast<double>(searches.perSecond);
  if (now > searches.refilled) {
    const double elapsed = std::chrono::duration<double>(now - searches.refilled).count();
    searches.tokens = std::min(rate, searches.tokens + elapsed * rate);
    searches.refilled = now;
  }
  const double wanted = static_cast<double>(count);
  if (count > 0 && searches.tokens >= wanted) {
    searches.tokens -= wanted;
    searches.searched.fetch_add(count, std::memory_order_relaxed);
    return true;
  }
  searches.overBudget.fetch_add(1, std::memory_order_relaxed);
  return false;
}

void runDaySearches(DaySearches& searches, std::size_t count,
                    const std::function<void(std::size_t)>& task) {
  if (count == 0) return;
  DaySearchRun run;
  run.count = count;
  run.task = &task;
  {
    std::lock_guard lock(searches.mutex);
    searches.runs.push_back(&run);
  }
  searches.wake.notify_all();
  // The caller works on its own run until none of it is left to hand out.
  for (;;) {
    std::size_t index = 0;
    {
      std::lock_guard lock(searches.mutex);
      if (run.next == run.count) break;
      index = run.next++;
    }
    task(index);
    finishIndex(searches, run);
  }
  std::unique_lock lock(searches.mutex);
  run.done.wait(lock, [&] { return run.finished == run.count; });
  std::erase(searches.runs, &run);
}

void stopDaySearches(DaySearches& searches) {
  {
    std::lock_guard lock(searches.mutex);
    searches.stopping = true;
  }
  searches.wake.notify_all();
  for (std::thread& helper : searches.helpers) helper.join();
  searches.helpers.clear();
}

}  // namespace quorvin::store
