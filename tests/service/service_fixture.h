// A running quorvin serve for the tests: the built binary started on the
// fixture's scratch store and key, on a Unix socket and a loopback TCP port
// of its own choosing, stopped by its process id; and an HTTP client (libcurl)
// that talks to it as a front end would.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "../tools/tool_fixture.h"

namespace quorvin::test {

struct ServiceProcess {
  pid_t pid = -1;
  std::string socketPath;
  std::string logPath;
  int port = 0;
};

// Where a request goes: the Unix socket (no secret), or TCP with |bearer| in
// the Authorization header unless it is empty.
struct Target {
  Target(const ServiceProcess* service_, bool tcp_, std::string bearer_ = "",
         std::string caFile_ = "")
      : service(service_), tcp(tcp_), bearer(std::move(bearer_)), caFile(std::move(caFile_)) {}
  const ServiceProcess* service;
  bool tcp;
  std::string bearer;
  std::string caFile;  // TLS: the certificate to trust; empty for plain HTTP
};

struct HttpAnswer {
  long status = 0;  // 0: no answer (connection failed or timed out)
  std::string body;
  std::string headers;
};

struct HttpCall {
  std::string method = "POST";
  std::string path = "/v1/verify";
  std::string body;
  std::vector<std::string> headers{"Content-Type: application/json"};
};

// send makes one request and waits for its answer, at most |timeoutSeconds|.
HttpAnswer send(const Target& target, const HttpCall& call, long timeoutSeconds = 10);

// sendStreamed makes one plain-HTTP request over a socket of its own, writing
// the body while it reads, and reads the answer even when a write fails, as
// curl does: the form for a client that sends more than the service takes.
HttpAnswer sendStreamed(const Target& target, const HttpCall& call, long timeoutSeconds = 10);

// requestText is |call| as the bytes of an HTTP/1.1 request to |target|.
std::string requestText(const Target& target, const HttpCall& call);

// connectTo opens a connection to |target|'s socket (Unix or loopback TCP),
// -1 on failure.
int connectTo(const Target& target);

// sendTogether makes every call from a thread of its own, all released at
// once, each on its own connection.
std::vector<HttpAnswer> sendTogether(const Target& target, const std::vector<HttpCall>& calls);

// verifyCall builds a /v1/verify call (or /v1/sync) for |token| and |passcode|.
HttpCall verifyCall(const std::string& token, const std::string& passcode,
                    const std::string& path = "/v1/verify");
// verifyCallWith is verifyCall with one more text field beside the passcode:
// a PIN ("pin"), a dialogue's state ("state").
HttpCall verifyCallWith(const std::string& token, const std::string& passcode, const char* field,
                        const std::string& value, const std::string& path = "/v1/verify");

// The bound quorvin serve keeps by default (--answer-within).
inline constexpr double kAnswerWithinSeconds = 5;

// shellOutput runs |command| with the shell and returns what it printed,
// without its last newlines; empty when it could not be run.
std::string shellOutput(const std::string& command);

// acceptedEvents counts, per token, the acceptances that `quorvin log` shows.
std::map<std::string, int> acceptedEvents(const ToolRun& log);

// resultOf reads "result" from an answer's JSON body, "" when there is none.
std::string resultOf(const HttpAnswer& answer);

class ServiceTestBase : public ToolTestBase {
 protected:
  using ToolTestBase::ToolTestBase;
  void SetUp() override;
  void TearDown() override;

  // startService starts quorvin serve with the fixture's environment plus
  // |extraEnv|, on a socket and a loopback port, and waits until it listens.
  ServiceProcess startService(const std::vector<std::string>& extraArgs = {},
                              const std::vector<std::string>& extraEnv = {});

  // stopService signals the service and waits for it, up to |timeoutSeconds|
  // (then kills it and fails). Returns the exit status, 128 + signal if killed.
  int stopService(ServiceProcess& service, int signal, int timeoutSeconds = 15);

  Target unixTarget(const ServiceProcess& service) const { return {&service, false, ""}; }
  Target tcpTarget(const ServiceProcess& service) const { return {&service, true, secret_}; }

  std::string secret_;      // the client secret
  std::string secretFile_;  // and its file
  std::vector<ServiceProcess> running_;
};

class ServiceTest : public ServiceTestBase, public ::testing::WithParamInterface<std::string> {
 protected:
  ServiceTest() : ServiceTestBase(GetParam()) {}
};

class SqliteServiceTest : public ServiceTestBase {
 protected:
  SqliteServiceTest() : ServiceTestBase("sqlite") {}
};

}  // namespace quorvin::test

namespace quorvin::test {

// A load of verifications: |clients| threads, each sending the passcode for
// its share of |tokens| round and round until |stop| is set or the service
// stops answering. Every answer is kept with its token.
struct LoadAnswer {
  std::string token;
  HttpAnswer answer;
};

class Load {
 public:
  Load(const Target& target, const std::vector<std::string>& tokens, const std::string& passcode,
       int clients, long timeoutSeconds = 10);
  ~Load();
  // finish stops the clients (or waits for them to give up) and returns every answer.
  std::vector<LoadAnswer> finish();
  // answered counts the answers so far.
  int answered() const { return answered_.load(); }
  void stop() { stop_ = true; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> answered_{0};
  std::mutex mutex_;
  std::vector<LoadAnswer> answers_;
  std::vector<std::thread> threads_;
};

// waitFor polls |condition| every 10 ms for up to |seconds|.
bool waitFor(const std::function<bool()>& condition, double seconds);

// A PostgreSQL server of a test's own, for stopping and starting it under
// load: a fresh cluster in a temporary folder, on a Unix socket only, run as
// the postgres user when the test runs as root.
class DedicatedPostgres {
 public:
  DedicatedPostgres();
  ~DedicatedPostgres();
  bool ok() const { return ok_; }
  const std::string& conninfo() const { return conninfo_; }
  bool start();
  bool stop();

 private:
  std::string run(const std::string& command) const;
  bool ok_ = false;
  std::string bin_, dir_, conninfo_, as_;
};

}  // namespace quorvin::test
