#include "settings/process_guard.h"

#include <sys/prctl.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>

namespace quorvin::settings {

bool guardProcess(std::string& error) {
  const struct rlimit none = {0, 0};
  if (setrlimit(RLIMIT_CORE, &none) != 0) {
    error = std::string("cannot turn core dumps off: ") + std::strerror(errno);
    return false;
  }
  if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    error = std::string("cannot mark the process not dumpable: ") + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace quorvin::settings
