#include "settings/program_clock.h"

#include <ctime>

#include "settings/environment.h"
#include "settings/number_text.h"

namespace quorvin::settings {

bool testingClockBuilt() {
#ifdef QUORVIN_TESTING_CLOCK
  return true;
#else
  return false;
#endif
}

bool loadProgramClock(ProgramClock& clock, std::string& error) {
  clock = ProgramClock{};
  if (!testingClockBuilt()) return true;
  const char* text = settingValue(Setting::kTestingClock);
  if (text == nullptr) return true;
  if (!parseTime(text, clock.seconds)) {
    error = std::string(settingName(Setting::kTestingClock)) + " is not a time";
    return false;
  }
  clock.fixed = true;
  return true;
}

namespace {

// Reads |count| digits at |pos| of |text| into |value|.
bool digitsAt(const std::string& text, std::size_t pos, std::size_t count, int& value) {
  if (pos + count > text.size()) return false;
  value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

}  // namespace

bool parseTime(const std::string& text, int64_t& seconds) {
  if (parseInteger(text, 0, kLatestTime, seconds)) return true;
  // YYYY-MM-DDTHH:MM[:SS]Z
  struct tm parts {};
  int year, month, day, hour, minute, second = 0;
  if (!digitsAt(text, 0, 4, year) || text.size() < 17 || text[4] != '-' ||
      !digitsAt(text, 5, 2, month) || text[7] != '-' || !digitsAt(text, 8, 2, day) ||
      (text[10] != 'T' && text[10] != 't') || !digitsAt(text, 11, 2, hour) || text[13] != ':' ||
      !digitsAt(text, 14, 2, minute))
    return false;
  std::size_t zone = 16;
  if (text.size() > 16 && text[16] == ':') {
    if (!digitsAt(text, 17, 2, second)) return false;
    zone = 19;
  }
  if (text.size() != zone + 1 || (text[zone] != 'Z' && text[zone] != 'z')) return false;
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59)
    return false;
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  const time_t value = timegm(&parts);
  // timegm normalises 31 February into March; such a date is not a date.
  if (parts.tm_mday != day || value < 0 || value > kLatestTime) return false;
  seconds = static_cast<int64_t>(value);
  return true;
}

std::string formatTime(int64_t seconds) {
  const time_t value = static_cast<time_t>(seconds);
  struct tm parts;
  char text[64];
  if (gmtime_r(&value, &parts) == nullptr ||
      std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts) == 0)
    return std::to_string(seconds);
  return text;
}

}  // namespace quorvin::settings
