#include "store/resync_search.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

namespace quorvin::store {

void runSideBySide(std::size_t count, unsigned threads,
                   const std::function<void(std::size_t)>& task) {
  // The calling thread is one of the |threads|.
  const std::size_t wanted = std::min<std::size_t>(threads, count);
  const std::size_t helpers = wanted > 1 ? wanted - 1 : 0;
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t i = next++; i < count; i = next++) task(i);
  };
  std::vector<std::thread> started;
  started.reserve(helpers);
  try {
    for (std::size_t i = 0; i < helpers; ++i) started.emplace_back(work);
  } catch (const std::system_error&) {
    // No thread to be had (a process or memory limit): the calling thread
    // does what the others would have.
  }
  work();
  for (std::thread& thread : started) thread.join();
}

unsigned usableCores(unsigned cap) {
  cpu_set_t set;
  CPU_ZERO(&set);
  const int count = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  return std::clamp(static_cast<unsigned>(count), 1u, std::max(cap, 1u));
}

}  // namespace quorvin::store
