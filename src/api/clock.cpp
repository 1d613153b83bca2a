#include "src/api/clock.h"

#include <time.h>

namespace quorvin {

namespace {

int64_t readSystemClock(const void*) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec);
}

int64_t readFixedClock(const void* context) { return *static_cast<const int64_t*>(context); }

}  // namespace

Clock systemClock() { return Clock{readSystemClock, nullptr}; }

Clock fixedClock(const int64_t* seconds) { return Clock{readFixedClock, seconds}; }

}  // namespace quorvin
