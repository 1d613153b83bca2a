// keygen, rekey and key status: a new record key, straight from the
// operating system's random source into a file only its owner can read; the
// move of every record to a new key, or from the previous key of the key ring
// to the current one; and how far such a move has got.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "settings/environment.h"
#include "src/api/record_key.h"
#include "tools/cli/context.h"
#include "src/primitives/hex.h"
#include "src/primitives/secure.h"
#include "store/random_bytes.h"

namespace quorvin::tool {
int runKeygen(ToolContext& context, const Arguments& args) {
  const std::string* path = args.value("out");
  if (path == nullptr || path->empty()) return fail(context, "--out FILE is required");

  struct Secret {
    uint8_t bytes[kRecordKeyHexDigits / 2];
    char text[kRecordKeyHexDigits + 2];
  } secret;
  ScopedWipe<Secret> wipe(secret);
  if (!store::randomBytes(secret.bytes, sizeof secret.bytes))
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

// A rotation reseals every kind of record, the OATH tokens' with libcrypto:
// it runs where that is linked (ToolContext::oath), as the count does.
int runRekey(ToolContext& context, const Arguments& args) {
  return context.oath != nullptr ? context.oath(context, args) : runRekeyHere(context, args);
}

int runKey(ToolContext& context, const Arguments& args) {
  return context.oath != nullptr ? context.oath(context, args) : runKeyHere(context, args);
}

int runRekeyHere(ToolContext& context, const Arguments& args) {
  const std::string* path = args.value("new-key-file");
  if (path != nullptr && path->empty()) return fail(context, "--new-key-file wants a FILE");
  LoadedKeys keys;
  RecordKey next;
  ScopedWipe<RecordKey> wipe(next);
  std::string error;
  if (!loadKeys(context, keys, error)) return fail(context, error);
  // Without a new key file, the rotation the key ring names: every record of
  // the previous key moves under the current one.
  if (path == nullptr && !keys.hasPrevious)
    return fail(context, std::string("--new-key-file FILE is required when no previous record key "
                                     "is loaded (") +
                             settingName(Setting::kPreviousRecordKeyFile) +
                             " or --previous-key-file)");
  if (path != nullptr) {
    if (!loadKeyFile(*path, "--new-key-file", next, error)) return fail(context, "new " + error);
    if (constantTimeEqual(&keys.current, &next, sizeof next))
      return fail(context, "the new record key is the current one");
  }
  const RecordKey& target = path != nullptr ? next : keys.current;

  Store store;
  if (!openContextStore(context, StoreAccess::kChange, &keys.current, store, error))
    return fail(context, error);
  RekeyReport report;
  if (!rekeyStore(store, keys.ring(), target, context.clock(), report, error))
    return fail(context, error);
  for (const std::string& token : report.untouched)
    std::fprintf(context.out, "left as it was: %s (%s)\n", token.c_str(),
                 keys.hasPrevious ? "opens under neither the current nor the previous key"
                                  : "does not open under the current key");
  for (const std::string& user : report.usersUntouched)
    std::fprintf(context.out, "left as it was: user %s (bound under no key of the ring)\n",
                 user.c_str());
  // Printed to stdout with the rest, never a code: only whose to make again.
  for (const std::string& user : report.backupCodesDropped)
    std::fprintf(context.out,
                 "backup codes of user %s dropped: their digests are keyed by the old key "
                 "(quorvin backup-codes %s makes a new set)\n",
                 user.c_str(), user.c_str());
  const std::string resealed = "resealed " + counted(static_cast<long long>(report.resealed),
                                                     "record", "records") +
                               ", left " + std::to_string(report.untouched.size()) +
                               " as they were";
  const std::string already =
      report.alreadyUnder == 0
          ? std::string()
          : ", " + std::to_string(report.alreadyUnder) + " under the " +
                (path != nullptr ? "new" : "current") + " key already";
  if (path != nullptr) {
    std::fprintf(context.out, "%s%s; the record key setting must now name %s\n", resealed.c_str(),
                 already.c_str(), path->c_str());
  } else {
    std::fprintf(context.out, "%s%s; quorvin key status tells when the previous key can go\n",
                 resealed.c_str(), already.c_str());
  }
  return report.untouched.empty() && report.usersUntouched.empty() ? kExitOk : kExitRejected;
}

int runKeyHere(ToolContext& context, const Arguments& args) {
  if (args.positional[0] != "status") return fail(context, "usage: quorvin key status");
  LoadedKeys keys;
  std::string error;
  if (!loadKeys(context, keys, error)) return fail(context, error);
  Store store;
  if (!openContextStore(context, StoreAccess::kRead, nullptr, store, error))
    return fail(context, error);
  KeyRingCounts counts;
  if (!countRowKeys(store, keys.ring(), counts, error)) return fail(context, error);
  const auto records = [](long long count) { return counted(count, "record", "records"); };
  std::fprintf(context.out, "current key   %s\n", records(counts.current).c_str());
  if (keys.hasPrevious) {
    std::fprintf(context.out, "previous key  %s\n", records(counts.previous).c_str());
  } else {
    std::fprintf(context.out, "previous key  none loaded\n");
  }
  std::fprintf(context.out, "neither       %s\n",
               records(static_cast<long long>(counts.neither.size())).c_str());
  for (const std::string& token : counts.neither)
    std::fprintf(context.out, "opens under no key: %s\n", token.c_str());
  if (currentKeyUnproven(keys.ring(), counts)) {
    // What quorvin serve does with this ring, and the two ways out of it.
    std::fprintf(context.out,
                 "the current key opens no record while the previous key opens them: the service "
                 "holds this ring back, sealing under the previous key; if the current key is the "
                 "new one, quorvin rekey moves the records under it; if not, put the right key file "
                 "back\n");
  } else if (keys.hasPrevious) {
    std::fprintf(context.out, "%s\n",
                 counts.previous == 0
                     ? "the previous key opens no record: it can be removed"
                     : "the previous key still opens records: quorvin rekey moves them");
  }
  return counts.neither.empty() ? kExitOk : kExitRejected;
}

}  // namespace quorvin::tool
