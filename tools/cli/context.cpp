#include "tools/cli/context.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quorvin::tool {

namespace {

// One line, whatever a database or the system put into the message.
std::string oneLine(const std::string& message) {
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
  return line;
}

void printLine(ToolContext& context, const std::string& line) {
  if (context.command.empty()) {
    std::fprintf(context.err, "quorvin: %s\n", line.c_str());
  } else {
    std::fprintf(context.err, "quorvin %s: %s\n", context.command.c_str(), line.c_str());
  }
}

}  // namespace

int fail(ToolContext& context, const std::string& message) {
  printLine(context, oneLine(message));
  return kExitError;
}

void warn(ToolContext& context, const std::string& message) {
  printLine(context, "warning: " + oneLine(message));
}

bool openForChange(ToolContext& context, RecordKey& key, Store& store, std::string& error) {
  return loadKey(context, key, error) &&
         openContextStore(context, StoreAccess::kChange, &key, store, error);
}

bool openContextStore(ToolContext& context, StoreAccess access, const RecordKey* key, Store& store,
                      std::string& error) {
  if (!openStore(context.storeLocation, access, key, store, error)) return false;
  // A mistyped --store would otherwise start a second store unnoticed.
  if (store.created)
    std::fprintf(context.err, "quorvin %s: created a new store %s\n", context.command.c_str(),
                 isPostgresLocation(context.storeLocation)
                     ? "in the PostgreSQL database"
                     : ("at " + context.storeLocation).c_str());
  for (const std::string& token : store.leftUnbound)
    std::fprintf(context.err,
                 "quorvin %s: upgrading the store left %s unbound (its record does not open under "
                 "the record key); it is never verified until reissued\n",
                 context.command.c_str(), token.c_str());
  return true;
}

std::string damagedRowMessage(const std::string& token) {
  return "the row of " + token +
         " is damaged, unbound or sealed under another key; left as it was";
}

bool writeNewPrivateFile(const std::string& path, std::string_view content, std::string& error) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    const int saved = errno;
    error = saved == EEXIST ? path + " exists" : "cannot create " + path + ": " + std::strerror(saved);
    errno = saved;
    return false;
  }
  // The umask may have taken bits away, never added any; fchmod makes sure.
  bool written = fchmod(fd, 0600) == 0;
  for (std::size_t done = 0; written && done < content.size();) {
    const ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    written = n > 0;
    if (written) done += static_cast<std::size_t>(n);
  }
  written = written && fsync(fd) == 0;
  const int saved = errno;
  if (close(fd) != 0 || !written) {
    unlink(path.c_str());
    error = "cannot write " + path + ": " + std::strerror(saved);
    errno = saved;
    return false;
  }
  return true;
}

}  // namespace quorvin::tool
