// Runs the built quorvin binary as an operator would: its own process, its
// own environment, output captured.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace quorvin::test {

struct ToolRun {
  int status;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// A scratch directory removed with everything in it when the object goes.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The tool's environment: the test process's own without any QUORVIN_
// variable (so a developer's settings never leak in), plus |extra| (NAME=VALUE).
std::vector<std::string> toolEnvironment(const std::vector<std::string>& extra);

// runTool runs quorvin with |args| in |env|, |input| on its standard input,
// and waits for it. Output goes through files in |scratch|.
ToolRun runTool(const ScratchDir& scratch, const std::vector<std::string>& args,
                const std::vector<std::string>& env, const std::string& input = "");

// runToolsTogether starts one quorvin process per entry of |argsEach|, holds
// them all at a gate until every one has been forked, then releases them at
// once and waits for all. Outputs go to files in |scratch|.
std::vector<ToolRun> runToolsTogether(const ScratchDir& scratch,
                                      const std::vector<std::vector<std::string>>& argsEach,
                                      const std::vector<std::string>& env,
                                      const std::string& input = "");

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& text);

// countLines counts the newline-terminated lines of |text|.
int countLines(const std::string& text);

}  // namespace quorvin::test
