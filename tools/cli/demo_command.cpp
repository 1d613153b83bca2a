// demo: the whole story of a deployment, told by running the tool's own
// commands against a key and a store in a temporary directory.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "tools/cli/context.h"
#include "src/primitives/secure.h"
#include "store/random_bytes.h"

namespace quorvin::tool {
namespace {

// The verifications search at most a day either side; a wrong code for the
// demo must not be any passcode that near.
constexpr int kNearbyMinutes = 1441;

struct Demo {
  ToolContext& context;
  ToolContext inner;
};

// step prints a command line, runs it and checks its exit status.
bool step(Demo& demo, const std::string& comment, const std::vector<std::string>& words,
          int expected) {
  std::string line = "quorvin";
  for (const std::string& word : words) line += " " + word;
  std::fprintf(demo.context.out, "\n# %s\n$ %s\n", comment.c_str(), line.c_str());
  std::fflush(demo.context.out);
  const int status = runCommandLine(demo.inner, words);
  std::fflush(demo.context.out);
  if (status == expected) return true;
  fail(demo.context, "\"" + line + "\" gave exit status " + std::to_string(status) + ", expected " +
                         std::to_string(expected));
  return false;
}

int story(Demo& demo, const std::string& dir) {
  const std::string token = "demo-token";
  if (!step(demo, "a new record key, readable by its owner only",
            {"keygen", "--out", dir + "/record.key"}, kExitOk) ||
      !step(demo, "issue a token: its seed is shown once, for provisioning it", {"issue", token},
            kExitOk))
    return kExitError;

  RecordKey key;
  ScopedWipe<RecordKey> wipeKey(key);
  std::string error;
  Store store;
  std::vector<std::string> nearby;
  if (!loadKey(demo.inner, key, error) || !openContextStore(demo.inner, StoreAccess::kRead, nullptr, store, error))
    return fail(demo.context, error);
  const int64_t now = demo.inner.now();
  demo.inner.command = "demo";
  if (const int status = passcodesFor(demo.inner, key, store, token, now, -kNearbyMinutes,
                                      2 * kNearbyMinutes + 1, nearby);
      status != kExitOk)
    return status;
  const std::string code = nearby[kNearbyMinutes];
  std::string wrong = code;
  while (std::find(nearby.begin(), nearby.end(), wrong) != nearby.end()) {
    uint32_t value;
    if (!store::randomBytes(reinterpret_cast<uint8_t*>(&value), sizeof value))
      return fail(demo.context, "the random source failed");
    char text[16];
    std::snprintf(text, sizeof text, "%08u", static_cast<unsigned>(value % 100000000u));
    wrong = text;
  }

  if (!step(demo, "the passcode the token shows now (for testing a deployment)", {"code", token},
            kExitOk) ||
      !step(demo, "a login with it: accepted", {"verify", token, code}, kExitOk) ||
      !step(demo, "the same passcode again: the replay rule rejects it", {"verify", token, code},
            kExitRejected) ||
      !step(demo, "a wrong passcode: rejected", {"verify", token, wrong}, kExitRejected) ||
      !step(demo, "the record keeps count; the seed is never shown", {"inspect", token}, kExitOk) ||
      !step(demo, "every verification left an event, without passcodes", {"log", token}, kExitOk))
    return kExitError;
  std::fprintf(demo.context.out, "\nThe demo passed. Every step ran the quorvin command shown.\n");
  return kExitOk;
}

}  // namespace

int runDemo(ToolContext& context, const Arguments&) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/quorvin-demo-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return fail(context, "cannot make a temporary directory");
  const std::string dir = pattern;

  Demo demo{context, context};
  demo.inner.storeLocation = dir + "/quorvin.db";
  demo.inner.keyFile = dir + "/record.key";
  // What each command says on its error stream belongs to the story, in its
  // place (the first issue's note that it created the store, for one).
  demo.inner.err = context.out;
  std::fprintf(context.out,
               "The demo works in %s, with its own record key and token store:\n"
               "every command below runs with --store %s --key-file %s.\n",
               dir.c_str(), demo.inner.storeLocation.c_str(), demo.inner.keyFile.c_str());
  const int status = story(demo, dir);

  for (const char* name :
       {"record.key", "quorvin.db", "quorvin.db-wal", "quorvin.db-shm", "quorvin.db-journal"})
    unlink((dir + "/" + name).c_str());
  rmdir(dir.c_str());
  return status;
}

}  // namespace quorvin::tool
