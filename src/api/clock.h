// The clock that a verification reads: whole seconds since 1970-01-01 00:00
// UTC, 64 bits wide so that it runs past 2038. Tests hand the engine a fixed
// clock; the exports hand it the system's.
#pragma once

#include <cstdint>

namespace quorvin {

struct Clock {
  int64_t (*read)(const void* context);
  const void* context;
};

inline int64_t readClock(const Clock& clock) { return clock.read(clock.context); }

// systemClock reads the system's real-time clock.
Clock systemClock();

// fixedClock always reads the value at |seconds|, which must outlive it.
Clock fixedClock(const int64_t* seconds);

}  // namespace quorvin
