// keygen and rekey: a new record key, straight from the operating system's
// random source into a file only its owner can read, and the move of every
// record from the current key to a new one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "api/record_key.h"
#include "cli/context.h"
#include "primitives/hex.h"
#include "primitives/secure.h"

namespace quorvin::tool {
namespace {

bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

int runKeygen(ToolContext& context, const Arguments& args) {
  const std::string* path = args.value("out");
  if (path == nullptr || path->empty()) return fail(context, "--out FILE is required");

  struct Secret {
    uint8_t bytes[kRecordKeyHexDigits / 2];
    char text[kRecordKeyHexDigits + 2];
  } secret;
  ScopedWipe<Secret> wipe(secret);
  if (!randomBytes(secret.bytes, sizeof secret.bytes))
    return fail(context, "the operating system's random source failed");
  hexEncodeUpper(secret.text, secret.bytes, static_cast<int32_t>(sizeof secret.bytes));
  secret.text[kRecordKeyHexDigits] = '\n';
  secret.text[kRecordKeyHexDigits + 1] = '\0';

  // O_EXCL: an existing key file may be the only copy of a deployment's key.
  const int fd = open(path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return fail(context, *path + " exists; a key file is never overwritten");
    return fail(context, "cannot create " + *path + ": " + std::strerror(errno));
  }
  const bool written =
      fchmod(fd, 0600) == 0 && writeAll(fd, secret.text, kRecordKeyHexDigits + 1) && fsync(fd) == 0;
  const int saved = errno;
  if (close(fd) != 0 || !written) {
    unlink(path->c_str());
    return fail(context, "cannot write " + *path + ": " + std::strerror(saved));
  }
  std::fprintf(context.out, "wrote a new record key to %s\n", path->c_str());
  return kExitOk;
}

int runRekey(ToolContext& context, const Arguments& args) {
  const std::string* path = args.value("new-key-file");
  if (path == nullptr || path->empty()) return fail(context, "--new-key-file FILE is required");
  struct Keys {
    RecordKey current;
    RecordKey next;
  } keys;
  ScopedWipe<Keys> wipe(keys);
  std::string error;
  if (!loadKey(context, keys.current, error)) return fail(context, error);
  if (!loadKeyFile(*path, "--new-key-file", keys.next, error))
    return fail(context, "new " + error);
  if (constantTimeEqual(&keys.current, &keys.next, sizeof keys.current))
    return fail(context, "the new record key is the current one");

  OpenStore store;
  if (!openContextStore(context, StoreAccess::kChange, &keys.current, store.get(), error))
    return fail(context, error);
  RekeyReport report;
  if (!rekeyStore(store.get(), keys.current, keys.next, context.clock(), report, error))
    return fail(context, error);
  for (const std::string& token : report.untouched)
    std::fprintf(context.out, "left as it was: %s (does not open under the current key)\n",
                 token.c_str());
  std::fprintf(context.out,
               "resealed %s, left %lld as they were; the record key setting must now name %s\n",
               counted(static_cast<long long>(report.resealed), "record", "records").c_str(),
               static_cast<long long>(report.untouched.size()), path->c_str());
  return report.untouched.empty() ? kExitOk : kExitRejected;
}

}  // namespace quorvin::tool
