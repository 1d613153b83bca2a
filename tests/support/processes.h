// Programs run from the tests as an operator, a user or a front end would run
// them: their own process, their own environment, output captured in files
// of a scratch folder; and servers left running in the background, stopped
// by their process id.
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

// A scratch folder removed with everything in it when the object goes.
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

// runProgram runs |argv| (argv[0] a path) in |env| (NAME=VALUE), |input| on
// its standard input, and waits for it.
ProgramRun runProgram(const ScratchDir& scratch, const std::vector<std::string>& argv,
                      const std::vector<std::string>& env, const std::string& input = "");

// runProgramsTogether starts one process per entry of |argvEach|, holds them
// all at a gate until every one has been forked, then releases them at once
// and waits for all.
std::vector<ProgramRun> runProgramsTogether(const ScratchDir& scratch,
                                            const std::vector<std::vector<std::string>>& argvEach,
                                            const std::vector<std::string>& env,
                                            const std::string& input = "");

// spawnProgram starts |argv| (argv[0] a path) in |env| with its standard
// streams on the files |in|, |out| and |err|, and returns its process id
// (-1 on failure) for the caller to signal and reap.
pid_t spawnProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   const std::string& in, const std::string& out, const std::string& err);

// spawnActivated is spawnProgram for a program started as systemd starts a
// service with a socket handed over: |socket| as its descriptor 3,
// LISTEN_FDS=1 and LISTEN_PID its process id. The caller keeps its copy.
pid_t spawnActivated(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     int socket, const std::string& in, const std::string& out,
                     const std::string& err);

// A program left running in the background, its standard error in a file.
// The destructor stops it (SIGCONT, then SIGTERM, then SIGKILL) by its id.
class BackgroundProgram {
 public:
  BackgroundProgram(const ScratchDir& scratch, const std::vector<std::string>& argv,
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
  const std::string& errorFile() const { return errFile_; }

 private:
  pid_t pid_ = -1;
  std::string errFile_;
};

// The key file of a program run without a key setting of its test's own: a
// path that does not exist, so that the host's /etc/quorvin/record.key never
// stands in for the key a test left out.
inline constexpr char kNoKeyFile[] = "/nonexistent/quorvin-test/record.key";

// cleanEnvironment is the test process's own environment without any
// QUORVIN_ or PAM_WRAPPER variable or LD_PRELOAD (so a developer's settings
// never leak in), plus |extra| (NAME=VALUE), plus QUORVIN_RECORD_KEY_FILE
// naming kNoKeyFile when |extra| sets neither key setting.
std::vector<std::string> cleanEnvironment(const std::vector<std::string>& extra);

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& text);
// This one also sets the file's mode.
void writeFile(const std::string& path, const std::string& text, unsigned mode);

// countLines counts the newline-terminated lines of |text|.
int countLines(const std::string& text);

}  // namespace quorvin::test
