// The clock of the tool and the service: the system's, unless the testing
// aid QUORVIN_TESTING_CLOCK fixes it in a build made for tests (the CMake
// option of the same name); other builds ignore the variable.
#pragma once

#include <cstdint>
#include <string>

#include "src/api/clock.h"

namespace quorvin::settings {

// The clock a program reads; owns the fixed reading it may point at.
struct ProgramClock {
  bool fixed = false;
  int64_t seconds = 0;  // read when fixed

  Clock clock() const { return fixed ? fixedClock(&seconds) : systemClock(); }
  int64_t now() const { return readClock(clock()); }
};

// The latest clock reading the library's time steps (32 bits of minutes) can
// follow.
inline constexpr int64_t kLatestTime = int64_t{INT32_MAX} * 60;

// testingClockBuilt says whether this build honours QUORVIN_TESTING_CLOCK.
bool testingClockBuilt();

// loadProgramClock reads QUORVIN_TESTING_CLOCK (epoch seconds or ISO 8601 UTC) into
// |clock| when the testing clock is built in; unset, or in a build without
// it, the clock is the system's.
bool loadProgramClock(ProgramClock& clock, std::string& error);

// parseTime reads epoch seconds or an ISO 8601 UTC time, 2024-05-01T12:00:00Z
// (seconds may be left out), within 0..kLatestTime.
bool parseTime(const std::string& text, int64_t& seconds);

// formatTime writes epoch seconds as ISO 8601 UTC.
std::string formatTime(int64_t seconds);

}  // namespace quorvin::settings
