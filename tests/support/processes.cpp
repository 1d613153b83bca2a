#include "processes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

std::vector<char*> pointersTo(std::vector<std::string>& words) {
  std::vector<char*> pointers;
  for (std::string& word : words) pointers.push_back(word.data());
  pointers.push_back(nullptr);
  return pointers;
}

int statusOf(int waitStatus) {
  if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
  if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
  return -1;
}

// writeDecimal writes |value| (not negative) in decimal at |to|, NUL-ended:
// safe between fork and exec, as snprintf is not.
void writeDecimal(char* to, long value) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  while (n > 0) *to++ = digits[--n];
  *to = '\0';
}

// Forks and runs |argv| with its standard streams on the three files, once
// |gate| (when given) has been closed by its last writer; with |handOver|,
// that socket as systemd hands one over. Only async-signal-safe calls
// between fork and exec.
pid_t spawn(std::vector<std::string> argv, std::vector<std::string> env, const std::string& in,
            const std::string& out, const std::string& err, const int gate[2] = nullptr,
            int handOver = -1) {
  if (handOver >= 0) {
    env.push_back("LISTEN_FDS=1");
    // The process id is known only in the child, which must not allocate.
    env.push_back("LISTEN_PID=" + std::string(20, ' '));
  }
  std::vector<char*> args = pointersTo(argv);
  std::vector<char*> envp = pointersTo(env);
  const pid_t pid = fork();
  if (pid == 0) {
    if (gate != nullptr) {
      close(gate[1]);
      char byte;
      while (read(gate[0], &byte, 1) < 0 && errno == EINTR) {
      }
      close(gate[0]);
    }
    const int inFd = open(in.c_str(), O_RDONLY);
    const int outFd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int errFd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (inFd < 0 || outFd < 0 || errFd < 0 || dup2(inFd, 0) < 0 || dup2(outFd, 1) < 0 ||
        dup2(errFd, 2) < 0)
      _exit(127);
    if (handOver >= 0) {
      // The protocol: the sockets from descriptor 3 on, for this process only.
      writeDecimal(env.back().data() + std::strlen("LISTEN_PID="), static_cast<long>(getpid()));
      if (handOver == 3 ? fcntl(3, F_SETFD, 0) != 0 : dup2(handOver, 3) < 0) _exit(127);
    }
    execve(args[0], args.data(), envp.data());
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

pid_t spawnProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   const std::string& in, const std::string& out, const std::string& err) {
  return spawn(argv, env, in, out, err);
}

pid_t spawnActivated(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     int socket, const std::string& in, const std::string& out,
                     const std::string& err) {
  return spawn(argv, env, in, out, err, nullptr, socket);
}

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

ProgramRun runProgram(const ScratchDir& scratch, const std::vector<std::string>& argv,
                      const std::vector<std::string>& env, const std::string& input) {
  return runProgramsTogether(scratch, {argv}, env, input).front();
}

std::vector<ProgramRun> runProgramsTogether(const ScratchDir& scratch,
                                            const std::vector<std::vector<std::string>>& argvEach,
                                            const std::vector<std::string>& env,
                                            const std::string& input) {
  const std::string tag = std::to_string(serial());
  const std::string in = scratch.file("stdin." + tag);
  writeFile(in, input);
  int gate[2] = {-1, -1};
  const bool gated = argvEach.size() > 1;
  if (gated && pipe(gate) != 0) ADD_FAILURE() << "pipe: " << std::strerror(errno);

  struct Child {
    pid_t pid;
    std::string out, err;
  };
  std::vector<Child> children;
  const auto started = std::chrono::steady_clock::now();
  for (const auto& argv : argvEach) {
    const std::string each = tag + "." + std::to_string(children.size());
    Child child{-1, scratch.file("stdout." + each), scratch.file("stderr." + each)};
    child.pid = spawn(argv, env, in, child.out, child.err, gated ? gate : nullptr);
    children.push_back(child);
  }
  // Every child blocks reading the gate until the last writer closes it.
  if (gated) {
    close(gate[0]);
    close(gate[1]);
  }
  std::vector<ProgramRun> runs;
  for (const Child& child : children) {
    int waitStatus = 0;
    while (child.pid > 0 && waitpid(child.pid, &waitStatus, 0) < 0 && errno == EINTR) {
    }
    ProgramRun run;
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    run.status = child.pid > 0 ? statusOf(waitStatus) : -1;
    run.out = readFile(child.out);
    run.err = readFile(child.err);
    runs.push_back(std::move(run));
  }
  return runs;
}

BackgroundProgram::BackgroundProgram(const ScratchDir& scratch,
                                     const std::vector<std::string>& argv,
                                     const std::vector<std::string>& env) {
  const std::string tag = std::to_string(serial());
  const std::string in = scratch.file("stdin." + tag);
  errFile_ = scratch.file("background." + tag);
  writeFile(in, "");
  pid_ = spawn(argv, env, in, scratch.file("stdout." + tag), errFile_);
}

BackgroundProgram::~BackgroundProgram() {
  if (pid_ > 0) stop();
}

int BackgroundProgram::stop(double seconds) {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGCONT);
  kill(pid_, SIGTERM);
  int waitStatus = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    const pid_t done = waitpid(pid_, &waitStatus, WNOHANG);
    if (done == pid_ || (done < 0 && errno != EINTR)) break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      while (waitpid(pid_, &waitStatus, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
  return statusOf(waitStatus);
}

bool BackgroundProgram::running() {
  if (pid_ <= 0) return false;
  int waitStatus = 0;
  if (waitpid(pid_, &waitStatus, WNOHANG) != pid_) return true;
  pid_ = -1;
  return false;
}

std::string BackgroundProgram::errors() const { return readFile(errFile_); }

std::vector<std::string> cleanEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, "QUORVIN_", 8) != 0 && std::strncmp(*entry, "PAM_WRAPPER", 11) != 0 &&
        std::strncmp(*entry, "LD_PRELOAD=", 11) != 0)
      env.emplace_back(*entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  // Without a key setting of the test's own, the programs would fall back on
  // the host's default key file; a file that cannot exist keeps them keyless.
  const auto names = [&](const char* prefix) {
    return std::any_of(extra.begin(), extra.end(),
                       [&](const std::string& entry) { return entry.starts_with(prefix); });
  };
  if (!names("QUORVIN_RECORD_KEY_FILE=") && !names("QUORVIN_RECORD_KEY="))
    env.emplace_back(std::string("QUORVIN_RECORD_KEY_FILE=") + kNoKeyFile);
  return env;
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

void writeFile(const std::string& path, const std::string& text, unsigned mode) {
  writeFile(path, text);
  chmod(path.c_str(), static_cast<mode_t>(mode));
}

int countLines(const std::string& text) {
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

}  // namespace quorvin::test
