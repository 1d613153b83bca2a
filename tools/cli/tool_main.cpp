#include <sys/stat.h>

#include <cstdio>

#include "settings/environment.h"
#include "tools/cli/context.h"

namespace quorvin::tool {

int runToolMain(int argc, char** argv, CommandRunner serve, CommandRunner enrol,
                CommandRunner oath) {
  ToolContext context{stdout, stderr, "", kDefaultStore, "", "", {}, serve, {}, enrol, oath};
  // Before any secret is read: no core file may ever hold one.
  if (std::string error; !guardProcess(error)) return fail(context, error);
  // The store and its journal files are the operator's alone, like the key.
  umask(umask(0) | 077);
  for (const std::string& warning : renamedSettingsInUse())
    std::fprintf(stderr, "quorvin: warning: %s\n", warning.c_str());
  if (const char* store = settingValue(Setting::kStore); store != nullptr && *store != '\0')
    context.storeLocation = store;
  if (std::string error; !loadProgramClock(context.programClock, error)) return fail(context, error);
  context.commandLine.assign(argv + 1, argv + argc);
  const int status = runCommandLine(context, context.commandLine);
  if (std::fflush(stdout) != 0 && status == kExitOk) return kExitError;
  return status;
}

}  // namespace quorvin::tool
