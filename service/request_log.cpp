#include "service/request_log.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>

namespace quorvin::service {

std::string formatLogLine(const RequestLogEntry& entry) {
  std::tm utc{};
  const std::time_t time = static_cast<std::time_t>(entry.time);
  gmtime_r(&time, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  const std::string token = entry.token != nullptr && !entry.token->empty() ? *entry.token : "-";
  char line[512];
  const int n = std::snprintf(line, sizeof line, "%s %s %s %s token=%s status=%d result=%s %.3fms\n",
                              stamp, entry.peer.c_str(), entry.method, entry.path, token.c_str(),
                              entry.status, entry.result, entry.seconds * 1000.0);
  if (n <= 0) return "\n";
  return std::string(line, std::min(static_cast<std::size_t>(n), sizeof line - 1));
}

void writeLogLine(const std::string& line) {
  std::size_t written = 0;
  while (written < line.size()) {
    const ssize_t n = write(STDERR_FILENO, line.data() + written, line.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    written += static_cast<std::size_t>(n);
  }
}

}  // namespace quorvin::service
