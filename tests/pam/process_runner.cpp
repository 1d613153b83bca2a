/*
 * Runs other programs for the tests, either to their end with the output captured or in the
 * background until they are stopped. Both ways go through one fork and exec step that puts the
 * child's standard streams on files, so a child that writes a lot is never held up by a full pipe.
 * The file names carry a running number, which keeps several runs in one scratch folder apart. A
 * background program is tracked by its process id, set to -1 once the child has been collected.
 * The scratch folder must outlive the programs that use it.
 */
#include "process_runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace quorvin::test {
namespace {

// The pointers lead into the strings themselves, so words must stay alive and unchanged while they
// are in use. execve finds the end of the list by the null.
std::vector<char*> pointersTo(std::vector<std::string>& words) {
  std::vector<char*> pointers;
  for (std::string& word : words) pointers.push_back(word.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Follows the shell's convention for a death by signal: SIGKILL, number 9, gives 137.
int statusOf(int waitStatus) {
  if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
  if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
  return -1;
}

// Forks and runs |argv| with its standard streams on the three files. Only
// async-signal-safe calls between fork and exec.
pid_t spawn(std::vector<std::string> argv, std::vector<std::string> env, const std::string& in,
            const std::string& out, const std::string& err) {
  // Both lists are built before the fork, since filling a vector allocates memory and that is not
  // allowed in the child.
  std::vector<char*> args = pointersTo(argv);
  std::vector<char*> envp = pointersTo(env);
  const pid_t pid = fork();
  if (pid == 0) {
    const int inFd = open(in.c_str(), O_RDONLY);
    const int outFd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int errFd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (inFd < 0 || outFd < 0 || errFd < 0 || dup2(inFd, 0) < 0 || dup2(outFd, 1) < 0 ||
        dup2(errFd, 2) < 0)
      _exit(127);
    execve(args[0], args.data(), envp.data());
    // Reached only if execve failed. _exit leaves out the exit handlers and the buffered output
    // that the child has copied from the test program.
    _exit(127);
  }
  if (pid < 0) ADD_FAILURE() << "fork: " << std::strerror(errno);
  return pid;
}

int serial() {
  static int next = 0;
  return ++next;
}

}  // namespace

ScratchFolder::ScratchFolder() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/quorvin-pam-XXXXXX";
  // mkdtemp writes the final name over the six X characters, so pattern holds the real path
  // afterwards.
  if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
  path_ = pattern;
}

ScratchFolder::~ScratchFolder() {
  std::error_code ignored;
  // The overload with an error code does not throw on a failed removal, as a destructor must not.
  std::filesystem::remove_all(path_, ignored);
}

ProgramRun runProgram(const ScratchFolder& scratch, const std::vector<std::string>& argv,
                      const std::vector<std::string>& env, const std::string& input) {
  const std::string tag = std::to_string(serial());
  const std::string in = scratch.file("stdin." + tag);
  const std::string out = scratch.file("stdout." + tag);
  const std::string err = scratch.file("stderr." + tag);
  // Written before the start, because the child opens its input without creating it.
  writeText(in, input);
  const auto started = std::chrono::steady_clock::now();
  const pid_t pid = spawn(argv, env, in, out, err);
  int waitStatus = 0;
  // A signal can interrupt waitpid before the child ends, so EINTR means waiting again.
  while (pid > 0 && waitpid(pid, &waitStatus, 0) < 0 && errno == EINTR) {
  }
  ProgramRun run;
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  run.status = pid > 0 ? statusOf(waitStatus) : -1;
  run.out = readText(out);
  run.err = readText(err);
  return run;
}

BackgroundProgram::BackgroundProgram(const ScratchFolder& scratch,
                                     const std::vector<std::string>& argv,
                                     const std::vector<std::string>& env) {
  const std::string tag = std::to_string(serial());
  const std::string in = scratch.file("stdin." + tag);
  errFile_ = scratch.file("background." + tag);
  writeText(in, "");
  pid_ = spawn(argv, env, in, scratch.file("stdout." + tag), errFile_);
}

BackgroundProgram::~BackgroundProgram() {
  if (pid_ > 0) stop();
}

int BackgroundProgram::stop(double seconds) {
  if (pid_ <= 0) return -1;
  // A process stopped by SIGSTOP would not act on SIGTERM until it is continued, so SIGCONT goes
  // first.
  kill(pid_, SIGCONT);
  kill(pid_, SIGTERM);
  int waitStatus = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    const pid_t done = waitpid(pid_, &waitStatus, WNOHANG);
    if (done == pid_ || (done < 0 && errno != EINTR)) break;
    // The loop looks every 10 ms; past the deadline the child is killed and then waited for, so it
    // does not stay behind as a zombie.
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      while (waitpid(pid_, &waitStatus, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Once collected, the id may be given to another process, so it must not be signalled again.
  pid_ = -1;
  return statusOf(waitStatus);
}

bool BackgroundProgram::running() {
  if (pid_ <= 0) return false;
  int waitStatus = 0;
  if (waitpid(pid_, &waitStatus, WNOHANG) != pid_) return true;
  // The check itself collects a child that has ended and drops its exit status; a later stop()
  // then returns -1.
  pid_ = -1;
  return false;
}

std::string BackgroundProgram::errors() const { return readText(errFile_); }

std::vector<std::string> cleanEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    // Settings from the shell that started the tests must not reach the programs under test. The
    // extra entries are added afterwards and are not filtered, so a test can still set such names
    // itself.
    if (std::strncmp(*entry, "QUORVIN_", 8) != 0 && std::strncmp(*entry, "PAM_WRAPPER", 11) != 0 &&
        std::strncmp(*entry, "LD_PRELOAD=", 11) != 0)
      env.emplace_back(*entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeText(const std::string& path, const std::string& text, unsigned mode) {
  {
    // The inner block closes the file, so the text is written out before the mode changes.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  // chmod sets the mode exactly, whatever the umask is: 0644 stays 0644 even under a umask of 077.
  chmod(path.c_str(), static_cast<mode_t>(mode));
}

}  // namespace quorvin::test
