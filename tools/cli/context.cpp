#include "cli/context.h"

#include <sys/random.h>

#include <cerrno>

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

}  // namespace quorvin::tool
