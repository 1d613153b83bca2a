// A scratch deployment for driving pam_quorvin.so as a host would: a record
// key and a token store made by the quorvin tool, `quorvin serve` on a Unix
// socket and a loopback TCP port, PAM service files for pam_wrapper, and
// pamtester (or the in-process loop) as the PAM application. Every program
// run is bounded by timeout(1).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "processes.h"

namespace quorvin::test {

struct PamRun {
  int code = -1;  // the PAM result pamtester reported; -1 when it said nothing known
  ProgramRun run;
};

class PamServiceTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // startService starts quorvin serve with the throttling settings of this
  // fixture and waits until it answers on its Unix socket. With |tls|, its
  // TCP listener speaks TLS with the certificate of makeCertificate.
  void startService(bool tls = false);

  // makeCertificate writes a self-signed certificate for 127.0.0.1 (and
  // no host name), and its key, to |certFile| and |keyFile|. Returns false
  // without openssl(1).
  bool makeCertificate(const std::string& certFile, const std::string& keyFile);

  // tool runs the quorvin tool on the fixture's store, |input| on its
  // standard input.
  ProgramRun tool(const std::vector<std::string>& args, const std::string& input = "");
  void issue(const std::string& token);
  // passcodeOf asks the tool for the passcode |token| shows now, or at the
  // testing clock |time| (epoch seconds) when it is not 0.
  std::string passcodeOf(const std::string& token, int64_t time = 0);

  // writeService writes a PAM service file named |name| whose lines are
  // |lines|; "MODULE" in a line stands for the built pam_quorvin.so.
  void writeService(const std::string& name, const std::vector<std::string>& lines);
  // moduleLine is one "auth required pam_quorvin.so ..." line with |args|.
  std::string moduleLine(const std::string& args) const;

  // authenticate runs `pamtester SERVICE USER authenticate` under pam_wrapper
  // with |input| as what the user types, one answer a line, and |items|
  // ("rhost=HOST", "tty=TTY") set as an application sets them.
  PamRun authenticate(const std::string& service, const std::string& user, const std::string& input,
                      const std::vector<std::string>& items = {});

  // pamEnvironment is what a program needs to run under pam_wrapper (and the
  // sanitizer's runtime first, in a sanitized build).
  std::vector<std::string> pamEnvironment() const;

  // underPamWrapper is the start of a command that runs |bound| seconds at
  // most under pam_wrapper, once no other process on the machine does:
  // pam_wrapper picks its configuration folder in /tmp with a check and a
  // create that are not atomic, so two processes starting together can share
  // one folder and read each other's PAM services. The wait for the lock is
  // outside the bound.
  std::vector<std::string> underPamWrapper(const std::string& bound) const;

  // verifyRequests counts the verify requests the service has logged.
  int verifyRequests() const;

  std::string socketUrl() const { return "unix:" + socket_; }
  std::string tcpUrl() const {
    return (tls_ ? "https" : "http") + std::string("://127.0.0.1:") + std::to_string(port_);
  }

  std::unique_ptr<ScratchDir> scratch_;
  std::string store_, keyFile_, secretFile_, socket_, serviceDir_;
  int port_ = 0;
  bool tls_ = false;
  std::vector<std::string> serviceEnv_;  // extra settings for quorvin serve
  std::unique_ptr<BackgroundProgram> service_;
};

// The result codes pamtester's last line names, through pam_strerror.
int pamCodeOfMessage(const std::string& output);

}  // namespace quorvin::test
