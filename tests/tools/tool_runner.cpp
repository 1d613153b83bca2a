#include "tool_runner.h"

namespace quorvin::test {

ToolRun runTool(const ScratchDir& scratch, const std::vector<std::string>& args,
                const std::vector<std::string>& env, const std::string& input) {
  return runToolsTogether(scratch, {args}, env, input).front();
}

std::vector<ToolRun> runToolsTogether(const ScratchDir& scratch,
                                      const std::vector<std::vector<std::string>>& argsEach,
                                      const std::vector<std::string>& env,
                                      const std::string& input) {
  std::vector<std::vector<std::string>> argvEach;
  for (const auto& args : argsEach) {
    std::vector<std::string> argv{QUORVIN_TOOL_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    argvEach.push_back(std::move(argv));
  }
  return runProgramsTogether(scratch, argvEach, env, input);
}

}  // namespace quorvin::test
