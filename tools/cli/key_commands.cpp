// keygen and rekey: a new record key, straight from the operating system's
// random source into a file only its owner can read, and the move of every
// record from the current key to a new one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "src/api/record_key.h"
#include "tools/cli/context.h"
#include "src/primitives/hex.h"
#include "src/primitives/secure.h"

namespace quorvin::tool {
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

  // Never over an existing file: it may be the only copy of a deployment's key.
  std::string error;
  if (!writeNewPrivateFile(*path, std::string_view(secret.text, kRecordKeyHexDigits + 1), error))
    return fail(context, error + (errno == EEXIST ? "; a key file is never overwritten" : ""));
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

  Store store;
  if (!openContextStore(context, StoreAccess::kChange, &keys.current, store, error))
    return fail(context, error);
  RekeyReport report;
  if (!rekeyStore(store, keys.current, keys.next, context.clock(), report, error))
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
