#include "pam_fixture.h"

#include <netinet/in.h>
#include <security/pam_appl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string_view>
#include <thread>

namespace quorvin::test {
namespace {

// Every program a test starts gets this bound; pamtester's own runs get
// the module's timeout well within it.
constexpr char kProgramBound[] = "30";

bool exists(const std::string& path) { return !path.empty() && access(path.c_str(), X_OK) == 0; }

// A free loopback port: bound, read back and released. Another process could
// take it in between; on this test machine nothing else binds at random.
int freeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
    port = ntohs(address.sin_port);
  close(fd);
  return port;
}

bool answersOn(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

}  // namespace

int pamCodeOfMessage(const std::string& output) {
  // A prompt leaves no newline behind, so the verdict may share a line with it.
  constexpr std::string_view kPrefix = "pamtester: ";
  for (size_t at = output.find(kPrefix); at != std::string::npos; at = output.find(kPrefix, at + 1)) {
    const size_t start = at + kPrefix.size();
    const std::string line = output.substr(start, output.find('\n', start) - start);
    if (line == "successfully authenticated") return PAM_SUCCESS;
    for (int code : {PAM_AUTH_ERR, PAM_MAXTRIES, PAM_AUTHINFO_UNAVAIL, PAM_USER_UNKNOWN, PAM_SERVICE_ERR,
                     PAM_CONV_ERR, PAM_SYSTEM_ERR, PAM_BUF_ERR, PAM_PERM_DENIED, PAM_ABORT}) {
      if (line == pam_strerror(nullptr, code)) return code;
    }
  }
  return -1;
}

void PamServiceTest::SetUp() {
  for (const char* program : {QUORVIN_TOOL_PATH, QUORVIN_PAMTESTER, QUORVIN_TIMEOUT, QUORVIN_FLOCK}) {
    if (!exists(program)) GTEST_SKIP() << "needs " << program;
  }
  if (!std::filesystem::exists(QUORVIN_PAM_WRAPPER)) GTEST_SKIP() << "needs libpam_wrapper.so (libpam-wrapper)";
  scratch_ = std::make_unique<ScratchDir>();
  store_ = scratch_->file("tokens.db");
  keyFile_ = scratch_->file("record.key");
  secretFile_ = scratch_->file("client.secret");
  socket_ = scratch_->file("quorvin.sock");
  serviceDir_ = scratch_->file("pam.d");
  std::filesystem::create_directory(serviceDir_);
  writeFile(secretFile_, "s3cret-for-the-pam-tests-0123456789\n", 0600);
  const ProgramRun keygen = tool({"keygen", "--out", keyFile_});
  ASSERT_EQ(keygen.status, 0) << keygen.err;
  // The service opens an existing store only; an empty import makes one.
  const ProgramRun import = tool({"import"});
  ASSERT_EQ(import.status, 0) << import.err;
  // Few failures before throttling, and a delay no test outlasts.
  serviceEnv_ = {"QUORVIN_THROTTLE_FAILURES=3", "QUORVIN_THROTTLE_FIRST_DELAY=600"};
}

void PamServiceTest::TearDown() {
  if (service_) {
    service_->stop();
    if (HasFailure()) std::fprintf(stderr, "quorvin serve said:\n%s\n", service_->errors().c_str());
  }
  service_.reset();
  scratch_.reset();
}

void PamServiceTest::startService(bool tls) {
  port_ = freeLoopbackPort();
  ASSERT_NE(port_, 0);
  tls_ = tls;
  std::vector<std::string> argv{QUORVIN_TOOL_PATH, "--store", store_, "--key-file", keyFile_, "serve",
                                "--listen", "unix:" + socket_, "--listen",
                                "127.0.0.1:" + std::to_string(port_), "--client-secret-file", secretFile_};
  if (tls) argv.insert(argv.end(), {"--tls-cert", scratch_->file("service.crt"), "--tls-key", scratch_->file("service.key")});
  service_ = std::make_unique<BackgroundProgram>(*scratch_, argv, cleanEnvironment(serviceEnv_));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!answersOn(socket_)) {
    ASSERT_TRUE(service_->running()) << "quorvin serve exited:\n" << service_->errors();
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "quorvin serve did not start:\n"
                                                          << service_->errors();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool PamServiceTest::makeCertificate(const std::string& certFile, const std::string& keyFile) {
  if (!exists(QUORVIN_OPENSSL)) return false;
  const ProgramRun run = runProgram(
      *scratch_,
      {QUORVIN_TIMEOUT, kProgramBound, QUORVIN_OPENSSL, "req", "-x509", "-newkey", "ec", "-pkeyopt",
       "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj", "/CN=quorvin-test", "-addext",
       "subjectAltName=IP:127.0.0.1", "-keyout", keyFile, "-out", certFile},
      cleanEnvironment({}));
  EXPECT_EQ(run.status, 0) << run.err;
  return run.status == 0;
}

ProgramRun PamServiceTest::tool(const std::vector<std::string>& args, const std::string& input) {
  std::vector<std::string> argv{QUORVIN_TIMEOUT, kProgramBound, QUORVIN_TOOL_PATH, "--store", store_,
                                "--key-file", keyFile_};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProgram(*scratch_, argv, cleanEnvironment({}), input);
}

void PamServiceTest::issue(const std::string& token) {
  const ProgramRun run = tool({"issue", token});
  ASSERT_EQ(run.status, 0) << run.err;
}

std::string PamServiceTest::passcodeOf(const std::string& token, int64_t time) {
  const ProgramRun run =
      time == 0 ? tool({"code", token})
                : runProgram(*scratch_,
                             {QUORVIN_TIMEOUT, kProgramBound, QUORVIN_TOOL_PATH, "--store", store_,
                              "--key-file", keyFile_, "code", token},
                             cleanEnvironment({"QUORVIN_TESTING_CLOCK=" + std::to_string(time)}));
  EXPECT_EQ(run.status, 0) << run.err;
  std::string code = run.out.substr(0, run.out.find('\n'));
  EXPECT_EQ(code.size(), 8u) << run.out;
  return code;
}

std::string PamServiceTest::moduleLine(const std::string& args) const {
  return std::string("auth required ") + QUORVIN_PAM_MODULE + " " + args;
}

void PamServiceTest::writeService(const std::string& name, const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  writeFile(serviceDir_ + "/" + name, text, 0644);
}

std::vector<std::string> PamServiceTest::pamEnvironment() const {
  const std::string sanitizer = QUORVIN_SANITIZER_PRELOAD;
  std::vector<std::string> env{
      "PAM_WRAPPER=1", "PAM_WRAPPER_SERVICE_DIR=" + serviceDir_,
      // pam_syslog goes to standard error at this level, where the tests
      // read it; the level above would also trace PAM's items themselves.
      "PAM_WRAPPER_DEBUGLEVEL=2",
      "LD_PRELOAD=" + (sanitizer.empty() ? std::string() : sanitizer + " ") + QUORVIN_PAM_WRAPPER};
  // Deep binding puts the module out of reach of a preloaded sanitizer.
  // pam_wrapper 1.1.4 (Debian 12) reads the setting under uid_wrapper's name.
  if (!sanitizer.empty()) {
    env.emplace_back("PAM_WRAPPER_DISABLE_DEEPBIND=1");
    env.emplace_back("UID_WRAPPER_DISABLE_DEEPBIND=1");
  }
  return env;
}

std::vector<std::string> PamServiceTest::underPamWrapper(const std::string& bound) const {
  std::vector<std::string> argv{QUORVIN_FLOCK, "/tmp/quorvin-pam-wrapper.lock", QUORVIN_TIMEOUT,
                                bound, "/usr/bin/env"};
  for (const std::string& setting : pamEnvironment()) argv.push_back(setting);
  return argv;
}

PamRun PamServiceTest::authenticate(const std::string& service, const std::string& user,
                                    const std::string& input,
                                    const std::vector<std::string>& items) {
  // flock, timeout and env run outside pam_wrapper; only pamtester gets it.
  std::vector<std::string> argv = underPamWrapper(kProgramBound);
  argv.insert(argv.end(), {QUORVIN_PAMTESTER, "-v"});
  for (const std::string& item : items) argv.insert(argv.end(), {"-I", item});
  argv.insert(argv.end(), {service, user, "authenticate"});
  PamRun result;
  result.run = runProgram(*scratch_, argv, cleanEnvironment({}), input);
  result.code = pamCodeOfMessage(result.run.out + result.run.err);
  return result;
}

int PamServiceTest::verifyRequests() const {
  if (!service_) return 0;
  const auto count = [&] {
    const std::string log = service_->errors();
    int found = 0;
    for (size_t at = log.find("/v1/verify"); at != std::string::npos;
         at = log.find("/v1/verify", at + 1))
      ++found;
    return found;
  };
  // The service logs a request once its answer is sent, so the module may
  // have its answer before the line is written: the count is read once it
  // has stood still a while.
  using Clock = std::chrono::steady_clock;
  const auto settle = std::chrono::milliseconds(300);
  const auto giveUp = Clock::now() + std::chrono::seconds(5);
  int seen = count();
  for (auto still = Clock::now(); Clock::now() < giveUp;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const int now = count();
    if (now != seen) {
      seen = now;
      still = Clock::now();
    } else if (Clock::now() - still >= settle) {
      break;
    }
  }
  return seen;
}

}  // namespace quorvin::test
