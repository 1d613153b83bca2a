// In a privileged host (a setuid program, a PAM stack under su or sudo) the
// library must not let the unprivileged caller choose its settings: a key file
// of the caller's choosing would be opened by root, and the results would
// tell the caller whether a root-only file is a valid key. A setuid copy of a
// probe (secure_exec_probe.cpp) is run as an unprivileged user, with a plain
// copy as the control.
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace {

constexpr uid_t kNobody = 65534;
constexpr char kChosenKeyHex[] = "101BF85BEB36A622B55654C05667A8FE";

class SecureExecution : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a setuid copy and drop to another user";
    char pattern[] = "/tmp/quorvin-secure-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    for (const auto& [name, mode] : {std::pair{"plain", 0755}, std::pair{"setuid", 04755}}) {
      const std::string path = dir_ + "/" + name;
      std::filesystem::copy_file(QUORVIN_SECURE_EXEC_PROBE, path);
      ASSERT_EQ(chown(path.c_str(), 0, 0), 0);
      ASSERT_EQ(chmod(path.c_str(), static_cast<mode_t>(mode)), 0);
    }
    rootKey_ = dir_ + "/root.key";
    std::ofstream(rootKey_) << kChosenKeyHex << "\n";
    ASSERT_EQ(chmod(rootKey_.c_str(), 0600), 0);
  }
  void TearDown() override {
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }

  // Runs the copy |name| with |env|, as nobody when |drop|; returns its line.
  std::string probe(const std::string& name, bool drop, std::vector<std::string> env) {
    int out[2];
    if (pipe(out) != 0) return "pipe failed";
    const std::string path = dir_ + "/" + name;
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    const pid_t child = fork();
    if (child == 0) {
      if (dup2(out[1], 1) < 0) _exit(126);
      if (drop && (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0))
        _exit(126);
      execve(path.c_str(), argv, envp.data());
      _exit(127);
    }
    close(out[1]);
    std::string line;
    char buffer[256];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      line.append(buffer, static_cast<std::size_t>(n));
    }
    close(out[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) line += " exit " + std::to_string(status);
    return line;
  }

  std::string dir_;
  std::string rootKey_;
};

TEST_F(SecureExecution, PrivilegedHostIgnoresTheCallersSettings) {
  if (probe("setuid", true, {}).rfind("secure=1", 0) != 0)
    GTEST_SKIP() << "the file system ignores the setuid bit here";
  const std::string keyVariable = std::string("QUORVIN_RECORD_KEY=") + kChosenKeyHex;
  const std::string keyFile = "QUORVIN_RECORD_KEY_FILE=" + rootKey_;
  // Rows differ in the copy, the user and the setting; the plain copies show
  // that each setting would be honoured without the secure-execution mode.
  const struct {
    const char* copy;
    bool drop;
    std::string setting;
    std::string keyExpected;  // part of the probe's line
  } rows[] = {
      {"plain", true, keyVariable, "secure=0 key=chosen"},
      {"setuid", true, keyVariable, "secure=1 key=none"},
      {"plain", false, keyFile, "secure=0 key=chosen"},
      {"setuid", true, keyFile, "secure=1 key=none"},
  };
  for (const auto& row : rows) {
    // The default key file may exist on this machine; then "other" is just as
    // good as "none", as long as it is not the chosen key.
    std::string line = probe(row.copy, row.drop, {row.setting});
    if (std::filesystem::exists("/etc/quorvin/record.key"))
      line = std::regex_replace(line, std::regex("key=other"), "key=none");
    EXPECT_EQ(line.rfind(row.keyExpected, 0), 0u) << row.copy << " " << row.setting << ": " << line;
  }

  const std::string plainTier = probe("plain", true, {"QUORVIN_CPU_TIER=portable"});
  if (plainTier.find("tier=same") != std::string::npos) return;  // nothing to cap here
  EXPECT_NE(plainTier.find("tier=capped"), std::string::npos) << plainTier;
  const std::string secureTier = probe("setuid", true, {"QUORVIN_CPU_TIER=portable"});
  EXPECT_NE(secureTier.find("tier=full"), std::string::npos) << secureTier;
}

}  // namespace
