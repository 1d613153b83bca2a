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

// readLoopbackAuthority reads |authority| (HOST or HOST:PORT of a URL) into
// |endpoint| when HOST names a loopback address as a literal: 127.x.x.x or
// [::1]. A name such as localhost goes through the resolver, which the host's
// files or DNS answer, so it is refused.
bool readLoopbackAuthority(std::string_view authority, ServiceEndpoint& endpoint) {
  std::string_view host = authority;
  std::string_view port;
  if (startsWith(authority, "[")) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(1, close - 1);
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && (rest.front() != ':' || rest.size() == 1)) return false;
    if (!rest.empty()) port = rest.substr(1);
    if (host != "::1") return false;
  } else {
    const size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      if (port.empty()) return false;
    }
    in_addr parsed{};
    if (inet_pton(AF_INET, std::string(host).c_str(), &parsed) != 1 || (ntohl(parsed.s_addr) >> 24) != 127)
      return false;
  }
  long number = 80;
  if (!port.empty()) {
    if (port.size() > 5) return false;
    number = 0;
    for (const char c : port) {
      if (c < '0' || c > '9') return false;
      number = number * 10 + (c - '0');
    }
    if (number < 1 || number > 65535) return false;
  }
  endpoint.address = std::string(host);
  endpoint.port = static_cast<unsigned short>(number);
  return true;
}

}  // namespace

bool parseServiceUrl(const std::string& url, ServiceEndpoint& endpoint) {
  const std::string_view text(url);
  if (startsWith(text, "unix:")) {
    const std::string_view path = text.substr(5);
    if (path.size() < 2 || path.front() != '/') return false;
    endpoint = ServiceEndpoint{};
    endpoint.unixSocket = std::string(path);
    // The host name only fills the Host header; the socket is the address.
    endpoint.verifyUrl = "http://localhost" + std::string(kVerifyPath);
    endpoint.hostHeader = "localhost";
    endpoint.verifyPath = std::string(kVerifyPath);
    return true;
  }
  for (std::string_view scheme : {"https://", "http://"}) {
    if (!startsWith(text, scheme)) continue;
    std::string_view rest = text.substr(scheme.size());
    while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    // A query or fragment would make the appended path meaningless, and
    // credentials in the address would reach logs.
    if (rest.empty() || rest.find_first_of("?#@ ") != std::string_view::npos) return false;
    // The address goes into a request line: nothing that could end it.
    for (const char c : rest)
      if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) >= 0x7f) return false;
    const size_t slash = rest.find('/');
    const std::string_view authority = rest.substr(0, slash);
    const std::string_view prefix = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    ServiceEndpoint parsed;
    parsed.https = scheme == "https://";
    // Plain HTTP carries the bearer secret and the answer in the clear, and
    // nothing proves who answers: only to this host's own loopback address.
    if (!parsed.https && !readLoopbackAuthority(authority, parsed)) return false;
    parsed.verifyUrl = std::string(scheme) + std::string(rest) + std::string(kVerifyPath);
    parsed.hostHeader = std::string(authority);
    parsed.verifyPath = std::string(prefix) + std::string(kVerifyPath);
    endpoint = std::move(parsed);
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
