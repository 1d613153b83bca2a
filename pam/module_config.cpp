#include "pam/module_config.h"

#include <arpa/inet.h>

#include <cstring>
#include <string_view>

#include "pam/token_id.h"

namespace quorvin::pam {
namespace {

constexpr std::string_view kVerifyPath = "/v1/verify";

bool parseSeconds(std::string_view text, long& seconds) {
  if (text.empty() || text.size() > 3) return false;
  long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > kLongestTimeoutSeconds) return false;
  seconds = value;
  return true;
}

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// isLoopbackLiteral tells whether |host| (HOST or HOST:PORT of a URL) names a
// loopback address as a literal: 127.x.x.x or [::1]. A name such as
// localhost goes through the resolver, which the host's files or DNS answer.
bool isLoopbackLiteral(std::string_view host) {
  if (startsWith(host, "[::1]")) {
    const std::string_view rest = host.substr(5);
    return rest.empty() || rest.front() == ':';
  }
  const std::string_view address = host.substr(0, host.find(':'));
  in_addr parsed{};
  return inet_pton(AF_INET, std::string(address).c_str(), &parsed) == 1 &&
         (ntohl(parsed.s_addr) >> 24) == 127;
}

}  // namespace

bool parseServiceUrl(const std::string& url, ServiceEndpoint& endpoint) {
  const std::string_view text(url);
  if (startsWith(text, "unix:")) {
    const std::string_view path = text.substr(5);
    if (path.size() < 2 || path.front() != '/') return false;
    endpoint.unixSocket = std::string(path);
    // The host name only fills the Host header; the socket is the address.
    endpoint.verifyUrl = "http://localhost" + std::string(kVerifyPath);
    return true;
  }
  for (std::string_view scheme : {"https://", "http://"}) {
    if (!startsWith(text, scheme)) continue;
    std::string_view rest = text.substr(scheme.size());
    while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    // A query or fragment would make the appended path meaningless, and
    // credentials in the address would reach logs.
    if (rest.empty() || rest.find_first_of("?#@ ") != std::string_view::npos) return false;
    // Plain HTTP carries the bearer secret and the answer in the clear, and
    // nothing proves who answers: only to this host's own loopback address.
    if (scheme == "http://" && !isLoopbackLiteral(rest)) return false;
    endpoint.unixSocket.clear();
    endpoint.verifyUrl = std::string(scheme) + std::string(rest) + std::string(kVerifyPath);
    return true;
  }
  return false;
}

bool parseModuleArgs(int argc, const char* const* argv, ModuleConfig& config, std::string& error) {
  std::string url = kDefaultUrl;
  for (int i = 0; i < argc; ++i) {
    const std::string_view arg(argv[i] != nullptr ? argv[i] : "");
    const size_t equals = arg.find('=');
    const std::string_view name = arg.substr(0, equals);
    const std::string_view value =
        equals == std::string_view::npos ? std::string_view() : arg.substr(equals + 1);
    const bool hasValue = equals != std::string_view::npos;

    bool ok = true;
    if (!hasValue && name == "use_first_pass") {
      config.source = PasscodeSource::kUseFirstPass;
    } else if (!hasValue && name == "try_first_pass") {
      config.source = PasscodeSource::kTryFirstPass;
    } else if (!hasValue && name == "hashed") {
      config.hashed = true;
    } else if (!hasValue && name == "debug") {
      config.debug = true;
    } else if (hasValue && name == "url") {
      url = std::string(value);
    } else if (hasValue && name == "secret_file") {
      config.secretFile = std::string(value);
      ok = !value.empty() && value.front() == '/';
    } else if (hasValue && name == "ca_file") {
      config.caFile = std::string(value);
      ok = !value.empty() && value.front() == '/';
    } else if (hasValue && name == "token") {
      config.tokenTemplate = std::string(value);
      ok = isTokenTemplate(config.tokenTemplate);
    } else if (hasValue && name == "prompt") {
      config.prompt = std::string(value);
    } else if (hasValue && name == "timeout") {
      ok = parseSeconds(value, config.timeoutSeconds);
    } else {
      error = "unknown argument \"" + std::string(name) + "\"";
      return false;
    }
    if (!ok) {
      error = "bad value for argument \"" + std::string(name) + "\"";
      return false;
    }
  }
  if (!parseServiceUrl(url, config.endpoint)) {
    error = "bad value for argument \"url\": unix:/PATH, http://HOST:PORT or https://HOST:PORT";
    return false;
  }
  return true;
}

}  // namespace quorvin::pam
