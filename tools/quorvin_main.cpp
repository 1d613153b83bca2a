// quorvin: the operator's command-line tool and token store.
#include <sys/stat.h>

#include <cstdio>

#include "settings/environment.h"
#include "tools/cli/context.h"

int main(int argc, char** argv) {
  using namespace quorvin::tool;
  ToolContext context{stdout, stderr, "", kDefaultStore, "", {}};
  // Before any secret is read: no core file may ever hold one.
  if (std::string error; !guardProcess(error)) return fail(context, error);
  // The store and its journal files are the operator's alone, like the key.
  umask(umask(0) | 077);
  for (const std::string& warning : renamedSettingsInUse())
    std::fprintf(stderr, "quorvin: warning: %s\n", warning.c_str());
  if (const char* store = settingValue(Setting::kStore); store != nullptr && *store != '\0')
    context.storeLocation = store;
  if (std::string error; !loadProgramClock(context.programClock, error)) return fail(context, error);
  const std::vector<std::string> args(argv + 1, argv + argc);
  const int status = runCommandLine(context, args);
  if (std::fflush(stdout) != 0 && status == kExitOk) return kExitError;
  return status;
}
