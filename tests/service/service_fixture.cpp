#include "service_fixture.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

namespace quorvin::test {
namespace {

std::size_t appendTo(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

struct CurlSetup {
  CurlSetup() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

HttpAnswer perform(const Target& target, const HttpCall& call, long timeoutSeconds,
                   std::barrier<>* gate) {
  static CurlSetup setup;
  HttpAnswer answer;
  CURL* curl = curl_easy_init();
  std::string url;
  if (target.tcp) {
    url = std::string(target.caFile.empty() ? "http" : "https") + "://127.0.0.1:" +
          std::to_string(target.service->port) + call.path;
    if (!target.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, target.caFile.c_str());
  } else {
    url = "http://localhost" + call.path;
    curl_easy_setopt(curl, CURLOPT_UNIX_SOCKET_PATH, target.service->socketPath.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  if (call.method == "POST" || !call.body.empty()) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, call.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
  }
  curl_slist* headers = nullptr;
  for (const std::string& header : call.headers) headers = curl_slist_append(headers, header.c_str());
  if (target.tcp && !target.bearer.empty())
    headers = curl_slist_append(headers, ("Authorization: Bearer " + target.bearer).c_str());
  // No "Expect: 100-continue" round trip for the larger bodies.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeoutSeconds);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendTo);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, appendTo);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &answer.headers);
  if (gate != nullptr) gate->arrive_and_wait();
  if (curl_easy_perform(curl) == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  } else {
    answer.status = 0;
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return answer;
}

}  // namespace

std::string requestText(const Target& target, const HttpCall& call) {
  std::string text = call.method + " " + call.path + " HTTP/1.1\r\nHost: localhost\r\n";
  for (const std::string& header : call.headers) {
    // "Name:" with nothing after it removes the header, as for curl.
    const auto colon = header.find(':');
    if (colon == std::string::npos || header.find_first_not_of(' ', colon + 1) == std::string::npos)
      continue;
    text += header + "\r\n";
  }
  if (target.tcp && !target.bearer.empty()) text += "Authorization: Bearer " + target.bearer + "\r\n";
  if (call.method == "POST" || !call.body.empty())
    text += "Content-Length: " + std::to_string(call.body.size()) + "\r\n";
  return text + "\r\n" + call.body;
}

namespace {

// answerOf reads a whole answer from |raw|: false while more is to come.
bool answerOf(const std::string& raw, HttpAnswer& answer) {
  const auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  std::string headers = raw.substr(0, end + 4);
  std::size_t length = 0;
  std::string lower = headers;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const auto field = lower.find("\r\ncontent-length:");
  if (field != std::string::npos) length = std::stoul(lower.substr(field + 17));
  if (raw.size() < end + 4 + length) return false;
  answer.status = std::stol(headers.substr(headers.find(' ') + 1));
  answer.headers = headers.substr(headers.find("\r\n") + 2);
  answer.body = raw.substr(end + 4, length);
  return true;
}

}  // namespace

int connectTo(const Target& target) {
  if (target.tcp) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(target.service->port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    if (fd >= 0) close(fd);
    return -1;
  }
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", target.service->socketPath.c_str());
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

HttpAnswer sendStreamed(const Target& target, const HttpCall& call, long timeoutSeconds) {
  HttpAnswer answer;
  const int fd = connectTo(target);
  if (fd < 0) return answer;
  const std::string request = requestText(target, call);
  std::size_t sent = 0;
  bool writing = true;
  std::string raw;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd watch{fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
    if (poll(&watch, 1, 100) <= 0) continue;
    if (watch.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buffer[16384];
      const ssize_t got = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (got > 0) {
        raw.append(buffer, static_cast<std::size_t>(got));
        // A whole answer ends the exchange, sent or not: the service has
        // said all it will say.
        if (answerOf(raw, answer)) break;
        continue;
      }
      if (got == 0 || (errno != EAGAIN && errno != EINTR)) break;
    }
    if (writing && (watch.revents & POLLOUT)) {
      const ssize_t put = ::send(fd, request.data() + sent, request.size() - sent,
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
      // A failed write stops the sending, not the reading.
      if (put < 0 && errno != EAGAIN && errno != EINTR) writing = false;
      if (put > 0) sent += static_cast<std::size_t>(put);
      if (sent == request.size()) writing = false;
    }
  }
  close(fd);
  return answer;
}

HttpAnswer send(const Target& target, const HttpCall& call, long timeoutSeconds) {
  return perform(target, call, timeoutSeconds, nullptr);
}

std::vector<HttpAnswer> sendTogether(const Target& target, const std::vector<HttpCall>& calls) {
  std::vector<HttpAnswer> answers(calls.size());
  std::barrier gate(static_cast<std::ptrdiff_t>(calls.size()));
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < calls.size(); ++i)
    threads.emplace_back([&, i] { answers[i] = perform(target, calls[i], 20, &gate); });
  for (std::thread& thread : threads) thread.join();
  return answers;
}

HttpCall verifyCall(const std::string& token, const std::string& passcode,
                    const std::string& path) {
  HttpCall call;
  call.path = path;
  call.body = nlohmann::json{{"token", token}, {"passcode", passcode}}.dump();
  return call;
}

HttpCall verifyCallWith(const std::string& token, const std::string& passcode, const char* field,
                        const std::string& value, const std::string& path) {
  HttpCall call;
  call.path = path;
  call.body = nlohmann::json{{"token", token}, {"passcode", passcode}, {field, value}}.dump();
  return call;
}

std::string resultOf(const HttpAnswer& answer) {
  const auto body = nlohmann::json::parse(answer.body, nullptr, false);
  if (!body.is_object() || !body.contains("result") || !body["result"].is_string()) return "";
  return body["result"].get<std::string>();
}

namespace {

void printLogTail(const std::string& path) {
  constexpr std::size_t kLines = 40;
  std::vector<std::string> lines;
  std::istringstream in(readFile(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  const std::size_t from = lines.size() > kLines ? lines.size() - kLines : 0;
  std::printf("--- server log %s, last %zu lines:\n",
              std::filesystem::path(path).filename().c_str(), lines.size() - from);
  for (std::size_t i = from; i < lines.size(); ++i) std::printf("%s\n", lines[i].c_str());
  std::printf("--- end of server log\n");
  std::fflush(stdout);
}

}  // namespace

void ServiceTestBase::SetUp() {
  ToolTestBase::SetUp();
  if (IsSkipped()) return;
  secret_ = "test-client-secret-0123456789abcdef";
  secretFile_ = scratch_.file("client.secret");
  writeFile(secretFile_, secret_ + "\n");
  chmod(secretFile_.c_str(), 0600);
}

void ServiceTestBase::TearDown() {
  // A failed test shows the end of each service's log, between the marks
  // that CI's failure report reads apart from the test's own output: the
  // log is in the scratch folder, which goes with the test.
  if (HasFailure())
    for (const ServiceProcess& service : running_) printLogTail(service.logPath);
  for (ServiceProcess& service : running_)
    if (service.pid > 0) {
      kill(service.pid, SIGKILL);
      waitpid(service.pid, nullptr, 0);
    }
  running_.clear();
  ToolTestBase::TearDown();
}

ServiceProcess ServiceTestBase::startService(const std::vector<std::string>& extraArgs,
                                             const std::vector<std::string>& extraEnv) {
  ServiceProcess service;
  const std::string name = "service" + std::to_string(running_.size());
  service.socketPath = scratch_.file(name + ".sock");
  service.logPath = scratch_.file(name + ".log");
  std::vector<std::string> args{QUORVIN_TOOL_PATH,
                                "serve",
                                "--listen",
                                "unix:" + service.socketPath,
                                "--listen",
                                "127.0.0.1:0",
                                "--client-secret-file",
                                secretFile_};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  std::vector<std::string> env = env_;
  for (const std::string& extra : extraEnv) {
    const std::string prefix = extra.substr(0, extra.find('=') + 1);
    std::erase_if(env, [&](const std::string& e) { return e.compare(0, prefix.size(), prefix) == 0; });
    env.push_back(extra);
  }
  const pid_t pid = spawnProgram(args, env, "/dev/null", "/dev/null", service.logPath);
  service.pid = pid;
  running_.push_back(service);
  // Ready once it names its TCP port; a start-up failure ends the process.
  // Polled for up to 30 s: a sanitizer build on a loaded machine starts
  // slowly, and a ready service ends the wait at once.
  const std::regex listening("listening on 127\\.0\\.0\\.1:([0-9]+)");
  for (int i = 0; i < 3000; ++i) {
    std::smatch match;
    const std::string log = readFile(service.logPath);
    if (std::regex_search(log, match, listening)) {
      service.port = std::stoi(match[1]);
      running_.back() = service;
      return service;
    }
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      running_.back().pid = -1;
      ADD_FAILURE() << "quorvin serve did not start: " << log;
      service.pid = -1;
      return service;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "quorvin serve did not listen within 30 s: " << readFile(service.logPath);
  return service;
}

int ServiceTestBase::stopService(ServiceProcess& service, int signal, int timeoutSeconds) {
  if (service.pid <= 0) return -1;
  kill(service.pid, signal);
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  while (waitpid(service.pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "quorvin serve did not stop within " << timeoutSeconds << " s";
      kill(service.pid, SIGKILL);
      waitpid(service.pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (ServiceProcess& entry : running_)
    if (entry.pid == service.pid) entry.pid = -1;
  service.pid = -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

}  // namespace quorvin::test

namespace quorvin::test {

Load::Load(const Target& target, const std::vector<std::string>& tokens,
           const std::string& passcode, int clients, long timeoutSeconds) {
  for (int client = 0; client < clients; ++client) {
    threads_.emplace_back([this, target, tokens, passcode, client, clients, timeoutSeconds] {
      int failuresInRow = 0;
      for (std::size_t i = static_cast<std::size_t>(client); !stop_; i += static_cast<std::size_t>(clients)) {
        const std::string& token = tokens[i % tokens.size()];
        const HttpAnswer answer = send(target, verifyCall(token, passcode), timeoutSeconds);
        {
          std::lock_guard lock(mutex_);
          answers_.push_back({token, answer});
        }
        ++answered_;
        // A service that is gone refuses connections; give up after a few.
        failuresInRow = answer.status == 0 ? failuresInRow + 1 : 0;
        if (failuresInRow >= 3) break;
        if (answer.status == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
}

Load::~Load() {
  stop_ = true;
  for (std::thread& thread : threads_)
    if (thread.joinable()) thread.join();
}

std::vector<LoadAnswer> Load::finish() {
  stop_ = true;
  for (std::thread& thread : threads_)
    if (thread.joinable()) thread.join();
  std::lock_guard lock(mutex_);
  return answers_;
}

std::string shellOutput(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  pclose(pipe);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::map<std::string, int> acceptedEvents(const ToolRun& log) {
  std::map<std::string, int> counts;
  std::istringstream lines(log.out);
  const std::regex accepted("^\\S+\\s+(\\S+)\\s+athn\\s+accepted\\b");
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (std::regex_search(line, match, accepted)) ++counts[match[1]];
  }
  return counts;
}

bool waitFor(const std::function<bool()>& condition, double seconds) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

DedicatedPostgres::DedicatedPostgres() {
  bin_ = run("ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1");
  while (!bin_.empty() && bin_.back() == '\n') bin_.pop_back();
  char pattern[] = "/tmp/quorvin-pg-service-XXXXXX";
  if (bin_.empty() || mkdtemp(pattern) == nullptr) return;
  dir_ = pattern;
  if (geteuid() == 0) {
    // The server refuses to run as root.
    if (std::system(("chown postgres: " + dir_).c_str()) != 0) return;
    as_ = "runuser -u postgres -- ";
  }
  if (std::system((as_ + bin_ + "/initdb -D " + dir_ + "/data -U quorvin -A trust -E UTF8 --no-sync >" +
                   dir_ + "/initdb.log 2>&1")
                      .c_str()) != 0)
    return;
  conninfo_ = "host=" + dir_ + " dbname=postgres user=quorvin connect_timeout=2";
  ok_ = start();
}

DedicatedPostgres::~DedicatedPostgres() {
  if (dir_.empty()) return;
  stop();
  std::filesystem::remove_all(dir_);
}

bool DedicatedPostgres::start() {
  return std::system((as_ + bin_ + "/pg_ctl -D " + dir_ + "/data -l " + dir_ +
                      "/server.log -w -o \"-k " + dir_ +
                      " -c listen_addresses='' -c fsync=off\" start >/dev/null 2>&1")
                         .c_str()) == 0;
}

bool DedicatedPostgres::stop() {
  return std::system(
             (as_ + bin_ + "/pg_ctl -D " + dir_ + "/data -m fast -w stop >/dev/null 2>&1").c_str()) ==
         0;
}

std::string DedicatedPostgres::run(const std::string& command) const {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  pclose(pipe);
  return out;
}

}  // namespace quorvin::test
