#include "service/store_faults.h"

#include <cctype>

namespace quorvin::service {
namespace {

// Past this many causes the oldest are not worth keeping apart.
constexpr std::size_t kCausesKept = 64;

std::string firstLine(const std::string& error) {
  std::string line = error.substr(0, error.find('\n'));
  while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
  return line.empty() ? "the store failed without a message" : line;
}

}  // namespace

std::string faultCause(const std::string& error) {
  const std::string line = firstLine(error);
  std::string cause;
  for (std::size_t i = 0; i < line.size();) {
    if (std::isalnum(static_cast<unsigned char>(line[i])) == 0) {
      cause += line[i++];
      continue;
    }
    std::size_t end = i;
    bool digit = false;
    for (; end < line.size() && std::isalnum(static_cast<unsigned char>(line[end])) != 0; ++end)
      if (std::isdigit(static_cast<unsigned char>(line[end])) != 0) digit = true;
    cause += digit ? std::string("#") : line.substr(i, end - i);
    i = end;
  }
  return cause;
}

bool noteStoreFault(StoreFaultLog& log, const std::string& error,
                    std::chrono::steady_clock::time_point now, std::FILE* to) {
  int64_t unsaid = 0;
  {
    std::lock_guard lock(log.mutex);
    const std::string cause = faultCause(error);
    auto known = log.causes.find(cause);
    if (known != log.causes.end() && now - known->second.said < kStoreFaultRepeat) {
      ++known->second.unsaid;
      return false;
    }
    if (known == log.causes.end()) {
      if (log.causes.size() >= kCausesKept) log.causes.clear();
      known = log.causes.emplace(cause, StoreFaultLog::Cause{}).first;
    }
    unsaid = known->second.unsaid;
    known->second = StoreFaultLog::Cause{now, 0};
  }
  const std::string line = firstLine(error);
  if (unsaid > 0) {
    std::fprintf(to, "quorvin serve: the store failed, answered 503: %s (%lld more since last said)\n",
                 line.c_str(), static_cast<long long>(unsaid));
  } else {
    std::fprintf(to, "quorvin serve: the store failed, answered 503: %s\n", line.c_str());
  }
  return true;
}

}  // namespace quorvin::service
