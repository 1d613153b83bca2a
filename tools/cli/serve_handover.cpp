// serve and enrol, in quorvin: the service program, or the enrolment
// program, takes over this process (same process id, so systemd and the
// scripts that signal it see no change), with the same command line and
// environment. Their libraries (the HTTP server, libsystemd, libcrypto,
// libqrencode, libpng) are never loaded by the tool's other commands.
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tools/cli/context.h"

namespace quorvin::tool {
namespace {

// helperProgram finds a helper program: beside this executable (a build
// tree), in ../libexec/quorvin from it (an install moved to another prefix),
// else where the installation put it (|installed|).
std::string helperProgram(const char* name, const char* installed) {
  char self[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length > 0) {
    std::string dir(self, static_cast<std::size_t>(length));
    dir.erase(dir.rfind('/') + 1);
    for (const std::string& candidate :
         {dir + name, dir + "../libexec/quorvin/" + name})
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return installed;
}

int handOver(ToolContext& context, const std::string& program, const char* what) {
  std::vector<std::string> words{program};
  words.insert(words.end(), context.commandLine.begin(), context.commandLine.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::fflush(context.out);
  std::fflush(context.err);
  execv(program.c_str(), argv.data());
  return fail(context, std::string("cannot start the ") + what + " " + program + ": " +
                           std::strerror(errno));
}

}  // namespace

int handOverToService(ToolContext& context, const Arguments&) {
  return handOver(context, helperProgram("quorvin-serve", QUORVIN_SERVICE_PROGRAM),
                  "verification service");
}

int handOverToEnrolment(ToolContext& context, const Arguments&) {
  return handOver(context, helperProgram("quorvin-enrol", QUORVIN_ENROL_PROGRAM),
                  "enrolment program");
}

int handOverToOath(ToolContext& context, const Arguments&) {
  return handOver(context, helperProgram("quorvin-oath", QUORVIN_OATH_PROGRAM),
                  "OATH tokens' program");
}

}  // namespace quorvin::tool
