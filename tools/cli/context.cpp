#include "cli/context.h"

#include <sys/random.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <ctime>

#include "api/record_key.h"

namespace quorvin::tool {

int fail(ToolContext& context, const std::string& message) {
  // One line, whatever a database or the system put into the message.
  std::string line;
  for (const char c : message) {
    const bool space = c == '\n' || c == '\r' || c == '\t' || c == ' ';
    if (!space) {
      line += c;
    } else if (!line.empty() && line.back() != ' ') {
      line += ' ';
    }
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  std::fprintf(context.err, "quorvin %s: %s\n", context.command.c_str(), line.c_str());
  return kExitError;
}

bool loadKey(const ToolContext& context, RecordKey& key, std::string& error) {
  const KeyStatus status = context.keyFile.empty()
                               ? loadRecordKeySetting(key)
                               : readRecordKeyFile(context.keyFile.c_str(), key);
  if (status == KeyStatus::kLoaded) return true;
  error = std::string("record key: ") + keyStatusText(status);
  return false;
}

bool loadThrottlePolicy(ThrottlePolicy& policy, std::string& error) {
  policy = kDefaultThrottlePolicy;
  // No delay beyond a day: a longer one is a locked token, which unlock is for.
  constexpr int64_t kDay = 24 * 60 * 60;
  const struct {
    const char* name;
    int64_t* value;
    int64_t min, max;
  } settings[] = {
      {kThrottleFailuresVariable, &policy.threshold, 0, 1000000},
      {kThrottleFirstDelayVariable, &policy.firstDelay, 1, kDay},
      {kThrottleLongestDelayVariable, &policy.longestDelay, 1, kDay},
      {kThrottleRepeatVariable, &policy.repeatWindow, 0, kDay},
  };
  for (const auto& setting : settings) {
    const char* text = std::getenv(setting.name);
    if (text != nullptr && !parseInteger(text, setting.min, setting.max, *setting.value)) {
      error = std::string(setting.name) + " wants a whole number from " +
              std::to_string(setting.min) + " to " + std::to_string(setting.max);
      return false;
    }
  }
  return true;
}

bool openContextStore(const ToolContext& context, bool create, Store& store, std::string& error) {
  return openStore(context.storeLocation, create, store, error);
}

bool parseInteger(const std::string& text, int64_t min, int64_t max, int64_t& value) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  if (begin != end && *begin == '+') ++begin;
  int64_t parsed = 0;
  const auto [ptr, ec] = std::from_chars(begin, end, parsed);
  if (begin == end || ec != std::errc() || ptr != end || parsed < min || parsed > max) return false;
  value = parsed;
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

bool randomBytes(uint8_t* out, std::size_t size) {
  std::size_t filled = 0;
  while (filled < size) {
    const ssize_t n = getrandom(out + filled, size - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    filled += static_cast<std::size_t>(n);
  }
  return true;
}

bool isPasscodeText(const std::string& passcode, bool hashed) {
  if (passcode.size() != (hashed ? 32u : 8u)) return false;
  for (const char c : passcode) {
    const bool digit = c >= '0' && c <= '9';
    if (!digit && !(hashed && c >= 'a' && c <= 'f')) return false;
  }
  return true;
}

}  // namespace quorvin::tool
