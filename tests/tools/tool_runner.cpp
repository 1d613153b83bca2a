#include "tool_runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace quorvin::test {
namespace {

std::vector<char*> pointersTo(std::vector<std::string>& words) {
  std::vector<char*> pointers;
  for (std::string& word : words) pointers.push_back(word.data());
  pointers.push_back(nullptr);
  return pointers;
}

// In the child: wire the standard streams to files and run the tool. Only
// async-signal-safe calls between fork and exec.
[[noreturn]] void execTool(const std::string& in, const std::string& out, const std::string& err,
                           char** argv, char** envp, int gate) {
  if (gate >= 0) {
    char byte;
    while (read(gate, &byte, 1) < 0 && errno == EINTR) {
    }
    close(gate);
  }
  const int inFd = open(in.c_str(), O_RDONLY);
  const int outFd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int errFd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (inFd < 0 || outFd < 0 || errFd < 0 || dup2(inFd, 0) < 0 || dup2(outFd, 1) < 0 ||
      dup2(errFd, 2) < 0)
    _exit(127);
  execve(QUORVIN_TOOL_PATH, argv, envp);
  _exit(127);
}

int statusOf(int waitStatus) {
  if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
  if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
  return -1;
}

}  // namespace

ScratchDir::ScratchDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/quorvin-test-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> toolEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry)
    if (std::strncmp(*entry, "QUORVIN_", 8) != 0) env.emplace_back(*entry);
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

ToolRun runTool(const ScratchDir& scratch, const std::vector<std::string>& args,
                const std::vector<std::string>& env, const std::string& input) {
  return runToolsTogether(scratch, {args}, env, input).front();
}

std::vector<ToolRun> runToolsTogether(const ScratchDir& scratch,
                                      const std::vector<std::vector<std::string>>& argsEach,
                                      const std::vector<std::string>& env,
                                      const std::string& input) {
  static int serial = 0;
  const std::string inPath = scratch.file("stdin." + std::to_string(++serial));
  writeFile(inPath, input);
  int gate[2] = {-1, -1};
  const bool gated = argsEach.size() > 1;
  if (gated && pipe(gate) != 0) ADD_FAILURE() << "pipe: " << std::strerror(errno);

  struct Child {
    pid_t pid;
    std::string out, err;
  };
  std::vector<Child> children;
  std::vector<std::string> envCopy = env;
  std::vector<char*> envp = pointersTo(envCopy);
  for (const auto& args : argsEach) {
    std::vector<std::string> words{"quorvin"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv = pointersTo(words);
    const std::string tag = std::to_string(serial) + "." + std::to_string(children.size());
    Child child{-1, scratch.file("stdout." + tag), scratch.file("stderr." + tag)};
    child.pid = fork();
    if (child.pid == 0) {
      if (gated) close(gate[1]);
      execTool(inPath, child.out, child.err, argv.data(), envp.data(), gated ? gate[0] : -1);
    }
    if (child.pid < 0) ADD_FAILURE() << "fork: " << std::strerror(errno);
    children.push_back(child);
  }
  // Every child blocks reading the gate until the last writer closes it.
  if (gated) {
    close(gate[0]);
    close(gate[1]);
  }

  std::vector<ToolRun> runs;
  for (const Child& child : children) {
    int waitStatus = 0;
    while (child.pid > 0 && waitpid(child.pid, &waitStatus, 0) < 0 && errno == EINTR) {
    }
    runs.push_back(ToolRun{statusOf(waitStatus), readFile(child.out), readFile(child.err)});
  }
  return runs;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

int countLines(const std::string& text) {
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

}  // namespace quorvin::test
