// A running quorvin serve for the tests: the built binary started on the
// fixture's scratch store and key, on a Unix socket and a loopback TCP port
// of its own choosing, stopped by its process id; and an HTTP client (libcurl)
// that talks to it as a front end would.
#pragma once

#include <sys/types.h>

#include <string>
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
  const ServiceProcess* service;
  bool tcp = false;
  std::string bearer;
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

// sendTogether makes every call from a thread of its own, all released at
// once, each on its own connection.
std::vector<HttpAnswer> sendTogether(const Target& target, const std::vector<HttpCall>& calls);

// verifyCall builds a /v1/verify call (or /v1/sync) for |token| and |passcode|.
HttpCall verifyCall(const std::string& token, const std::string& passcode,
                    const std::string& path = "/v1/verify");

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
