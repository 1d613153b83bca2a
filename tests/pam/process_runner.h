// Programs run from the PAM tests as a user or an operator would run them:
// their own process, their own environment, output captured in files.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace quorvin::test {

struct ProgramRun {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
  double seconds = 0;  // from start to exit
};

// A scratch directory removed with everything in it when the object goes.
class ScratchFolder {
 public:
  ScratchFolder();
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// runProgram runs |argv| (argv[0] a path) in |env| (NAME=VALUE), |input| on
// its standard input, and waits for it.
ProgramRun runProgram(const ScratchFolder& scratch, const std::vector<std::string>& argv,
                      const std::vector<std::string>& env, const std::string& input = "");

// A program left running in the background, its standard error in a file.
// The destructor stops it (SIGCONT, then SIGTERM, then SIGKILL) by its id.
class BackgroundProgram {
 public:
  BackgroundProgram(const ScratchFolder& scratch, const std::vector<std::string>& argv,
                    const std::vector<std::string>& env);
  ~BackgroundProgram();
  BackgroundProgram(const BackgroundProgram&) = delete;
  BackgroundProgram& operator=(const BackgroundProgram&) = delete;

  pid_t pid() const { return pid_; }
  // stop sends SIGTERM and waits up to |seconds| for the exit, then kills.
  // Returns the exit status (128 + signal when killed).
  int stop(double seconds = 10);
  // running tells whether the program has not exited yet (reaping it if it has).
  bool running();
  std::string errors() const;

 private:
  pid_t pid_ = -1;
  std::string errFile_;
};

// The test process's own environment without any QUORVIN_ or PAM_WRAPPER
// variable, plus |extra|.
std::vector<std::string> cleanEnvironment(const std::vector<std::string>& extra);

std::string readText(const std::string& path);
void writeText(const std::string& path, const std::string& text, unsigned mode = 0600);

}  // namespace quorvin::test
