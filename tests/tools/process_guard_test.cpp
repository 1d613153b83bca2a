// A running tool holds the record key in memory: a crash or a signal must not
// write it to a core file, whatever limit the operator's shell handed down.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <regex>
#include <thread>

#include "settings/process_guard.h"
#include "tool_fixture.h"

namespace quorvin::test {
namespace {

class ProcessGuard : public SqliteToolTest {};

// In a child, so the test process keeps its own settings.
TEST(ProcessGuardCall, TurnsCoreDumpsOffForTheCaller) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const struct rlimit some = {RLIM_INFINITY, RLIM_INFINITY};
    setrlimit(RLIMIT_CORE, &some);
    std::string error;
    struct rlimit now {};
    const bool ok = settings::guardProcess(error) && getrlimit(RLIMIT_CORE, &now) == 0 &&
                    now.rlim_cur == 0 && now.rlim_max == 0 && prctl(PR_GET_DUMPABLE) == 0;
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The tool under SIGABRT while it waits for import lines, as an operator's
// import of a slow pipe would: no core file, a core limit of zero.
TEST_F(ProcessGuard, AbortedToolLeavesNoCore) {
  int input[2];
  ASSERT_EQ(pipe(input), 0);
  std::vector<std::string> words{"quorvin", "import"};
  std::vector<std::string> env = env_;
  std::vector<char*> argv, envp;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const struct rlimit some = {RLIM_INFINITY, RLIM_INFINITY};
    if (setrlimit(RLIMIT_CORE, &some) != 0 || chdir(scratch_.path().c_str()) != 0 ||
        dup2(input[0], 0) < 0)
      _exit(127);
    close(input[1]);
    execve(QUORVIN_TOOL_PATH, argv.data(), envp.data());
    _exit(127);
  }
  close(input[0]);

  // The limit the tool set for itself, once it has started.
  const std::string limits = "/proc/" + std::to_string(child) + "/limits";
  std::string coreLine;
  const std::regex zero("Max core file size +0 +0 .*");
  for (int i = 0; i < 500 && !std::regex_match(coreLine, zero); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::string text = readFile(limits);
    const auto at = text.find("Max core file size");
    coreLine = at == std::string::npos ? "" : text.substr(at, text.find('\n', at) - at);
  }
  EXPECT_TRUE(std::regex_match(coreLine, zero)) << coreLine;
  // Wait until it reads its input, with the key loaded.
  const std::string syscall = "/proc/" + std::to_string(child) + "/syscall";
  for (int i = 0; i < 500 && readFile(syscall).rfind("0 0x0 ", 0) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(kill(child, SIGABRT), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  close(input[1]);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
  EXPECT_FALSE(WCOREDUMP(status));
}

}  // namespace
}  // namespace quorvin::test
