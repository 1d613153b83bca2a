// The module's arguments, read once per call from the PAM stack line into a
// plain struct. Nothing here survives the call: PAM modules live in
// long-lived daemons where several handles may run at once.
#pragma once

#include <string>

namespace quorvin::pam {

// Where the passcode comes from.
enum class PasscodeSource {
  kPrompt,        // always ask through the conversation
  kTryFirstPass,  // the one a module above stacked, else (or after it fails) ask
  kUseFirstPass,  // only the one a module above stacked
};

// Where the service listens: a Unix socket (access is the socket's mode and
// group, no secret needed), plain HTTP to this host's loopback address, or
// HTTPS anywhere.
struct ServiceEndpoint {
  std::string unixSocket;  // empty for HTTP(S)
  std::string verifyUrl;   // the full address of the verify call
  // The parts the module's own HTTP client needs (Unix socket and loopback
  // HTTP); HTTPS goes through libcurl with verifyUrl alone.
  bool https = false;
  std::string address;     // loopback HTTP: the address literal, without brackets
  unsigned short port = 0;  // loopback HTTP
  std::string hostHeader;  // the Host header's value
  std::string verifyPath;  // the request target of the verify call
};

struct ModuleConfig {
  ServiceEndpoint endpoint;
  std::string secretFile;  // the bearer secret of TCP listeners; empty: none sent
  std::string caFile;      // a private CA for https; empty: the system's
  std::string tokenTemplate = "%u";
  std::string prompt = "Passcode: ";
  PasscodeSource source = PasscodeSource::kPrompt;
  long timeoutSeconds = 5;  // the whole exchange with the service, connect included
  bool hashed = false;
  bool debug = false;
};

inline constexpr char kDefaultUrl[] = "unix:/run/quorvin/quorvin.sock";
inline constexpr long kLongestTimeoutSeconds = 300;

// parseModuleArgs fills |config| from the |argc| arguments of the stack line.
// Returns false, with |error| naming the offending argument, for an unknown
// argument or a value out of its rule; the caller fails closed.
bool parseModuleArgs(int argc, const char* const* argv, ModuleConfig& config, std::string& error);

// parseServiceUrl turns a url= value into an endpoint: "unix:/ABSOLUTE/PATH",
// or "http://..." / "https://..." (the verify path appended). Returns false
// for anything else.
bool parseServiceUrl(const std::string& url, ServiceEndpoint& endpoint);

}  // namespace quorvin::pam
