// serve, in quorvin: the service program takes over this process (same
// process id, so systemd and the scripts that signal it see no change), with
// the same command line and environment.
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tools/cli/context.h"

namespace quorvin::tool {
namespace {

constexpr char kServiceProgramName[] = "quorvin-serve";

// serviceProgram finds the service program: beside this executable (a build
// tree), in ../libexec/quorvin from it (an install moved to another prefix),
// else where the installation put it.
std::string serviceProgram() {
  char self[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length > 0) {
    std::string dir(self, static_cast<std::size_t>(length));
    dir.erase(dir.rfind('/') + 1);
    for (const std::string& candidate :
         {dir + kServiceProgramName, dir + "../libexec/quorvin/" + kServiceProgramName})
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return QUORVIN_SERVICE_PROGRAM;
}

}  // namespace

int handOverToService(ToolContext& context, const Arguments&) {
  const std::string program = serviceProgram();
  std::vector<std::string> words{program};
  words.insert(words.end(), context.commandLine.begin(), context.commandLine.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::fflush(context.out);
  std::fflush(context.err);
  execv(program.c_str(), argv.data());
  return fail(context, "cannot start the verification service " + program + ": " +
                           std::strerror(errno));
}

}  // namespace quorvin::tool
