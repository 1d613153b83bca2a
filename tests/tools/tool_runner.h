// Runs the built quorvin binary as an operator would: its own process, its
// own environment, output captured (tests/support/processes.h).
#pragma once

#include <string>
#include <vector>

#include "processes.h"

namespace quorvin::test {

using ToolRun = ProgramRun;

// The tool's environment: the test process's own without any QUORVIN_
// variable (so a developer's settings never leak in), plus |extra| (NAME=VALUE).
inline std::vector<std::string> toolEnvironment(const std::vector<std::string>& extra) {
  return cleanEnvironment(extra);
}

// runTool runs quorvin with |args| in |env|, |input| on its standard input,
// and waits for it.
ToolRun runTool(const ScratchDir& scratch, const std::vector<std::string>& args,
                const std::vector<std::string>& env, const std::string& input = "");

// runToolsTogether starts one quorvin process per entry of |argsEach| and
// releases them at once (runProgramsTogether).
std::vector<ToolRun> runToolsTogether(const ScratchDir& scratch,
                                      const std::vector<std::vector<std::string>>& argsEach,
                                      const std::vector<std::string>& env,
                                      const std::string& input = "");

}  // namespace quorvin::test
