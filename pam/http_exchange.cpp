#include "pam/http_exchange.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <string_view>

namespace quorvin::pam {
namespace {

// Head lines, the bearer header and the body: the request is built in one
// wiped buffer, since it holds the passcode and possibly the secret.
// The body at its largest, and 2 KiB for the head (the bearer line alone may
// be over 512 bytes).
constexpr size_t kMaxRequest = kMaxRequestBody + 2048;
// Everything read from the service, head included: a bound, so that a peer
// that talks without end is cut off.
constexpr size_t kMaxAnswerBytes = 16 * 1024;

struct RequestText {
  RequestText() = default;
  ~RequestText() { wipeMemory(text, sizeof text); }
  RequestText(const RequestText&) = delete;
  RequestText& operator=(const RequestText&) = delete;

  bool append(std::string_view part) {
    if (part.size() > sizeof text - size) return false;
    memcpy(text + size, part.data(), part.size());
    size += part.size();
    return true;
  }
  char text[kMaxRequest] = {};
  size_t size = 0;
};

// A socket descriptor closed when it goes.
struct Socket {
  explicit Socket(int descriptor) : fd(descriptor) {}
  ~Socket() {
    if (fd >= 0) close(fd);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd;
};

long long nowMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// waitFor waits until |fd| is ready for |events| or the deadline passes.
bool waitFor(int fd, short events, long long deadlineMs) {
  for (;;) {
    const long long left = deadlineMs - nowMs();
    if (left <= 0) return false;
    pollfd waiting{fd, events, 0};
    const int ready = poll(&waiting, 1, static_cast<int>(left));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

// connectTo opens a non-blocking stream socket to the endpoint. A Unix
// socket whose backlog is full answers EAGAIN at once rather than waiting:
// the attempt is repeated until the deadline.
bool connectTo(const ServiceEndpoint& endpoint, long long deadlineMs, Socket& socket, std::string& problem,
               Verdict& failure) {
  sockaddr_storage address{};
  socklen_t length = 0;
  int family = AF_UNIX;
  if (!endpoint.unixSocket.empty()) {
    auto* unixAddress = reinterpret_cast<sockaddr_un*>(&address);
    if (endpoint.unixSocket.size() >= sizeof unixAddress->sun_path) {
      problem = "the socket path is too long";
      failure = Verdict::kModuleError;
      return false;
    }
    unixAddress->sun_family = AF_UNIX;
    memcpy(unixAddress->sun_path, endpoint.unixSocket.c_str(), endpoint.unixSocket.size() + 1);
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + endpoint.unixSocket.size() + 1);
  } else if (endpoint.address.find(':') != std::string::npos) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    family = v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(endpoint.port);
    if (inet_pton(AF_INET6, endpoint.address.c_str(), &v6->sin6_addr) != 1) {
      problem = "the service address is not an address";
      failure = Verdict::kModuleError;
      return false;
    }
    length = sizeof *v6;
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    family = v4->sin_family = AF_INET;
    v4->sin_port = htons(endpoint.port);
    if (inet_pton(AF_INET, endpoint.address.c_str(), &v4->sin_addr) != 1) {
      problem = "the service address is not an address";
      failure = Verdict::kModuleError;
      return false;
    }
    length = sizeof *v4;
  }
  for (;;) {
    socket.fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (socket.fd < 0) {
      problem = std::string("no socket: ") + strerror(errno);
      failure = Verdict::kModuleError;
      return false;
    }
    if (connect(socket.fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) return true;
    const int error = errno;
    if (error == EINPROGRESS || error == EINTR) {
      if (!waitFor(socket.fd, POLLOUT, deadlineMs)) {
        problem = "the service cannot be reached: timed out connecting";
        return false;
      }
      int pending = 0;
      socklen_t size = sizeof pending;
      if (getsockopt(socket.fd, SOL_SOCKET, SO_ERROR, &pending, &size) == 0 && pending == 0) return true;
      problem = std::string("the service cannot be reached: ") + strerror(pending != 0 ? pending : errno);
      return false;
    }
    if (error != EAGAIN) {
      problem = std::string("the service cannot be reached: ") + strerror(error);
      return false;
    }
    close(socket.fd);
    socket.fd = -1;
    if (nowMs() + 10 >= deadlineMs) {
      problem = "the service cannot be reached: its socket takes no more connections";
      return false;
    }
    timespec pause{0, 10 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
}

bool buildRequest(const ServiceEndpoint& endpoint, const RequestBody& body, const char* authorization,
                  RequestText& request) {
  const std::string length = std::to_string(body.size);
  bool ok = request.append("POST ") && request.append(endpoint.verifyPath) &&
            request.append(" HTTP/1.1\r\nHost: ") && request.append(endpoint.hostHeader) &&
            request.append(
                "\r\nUser-Agent: pam_quorvin\r\nContent-Type: application/json\r\n"
                "Accept: application/json\r\nConnection: close\r\nContent-Length: ") &&
            request.append(length) && request.append("\r\n");
  if (authorization != nullptr && authorization[0] != '\0')
    ok = ok && request.append(authorization) && request.append("\r\n");
  return ok && request.append("\r\n") && request.append(std::string_view(body.text, body.size));
}

bool sendAll(int fd, const RequestText& request, long long deadlineMs, std::string& problem) {
  size_t sent = 0;
  while (sent < request.size) {
    const ssize_t n = send(fd, request.text + sent, request.size - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (waitFor(fd, POLLOUT, deadlineMs)) continue;
      problem = "the service did not take the request in time";
      return false;
    }
    problem = std::string("the service's connection failed while sending: ") + strerror(errno);
    return false;
  }
  return true;
}

}  // namespace

AnswerReader::AnswerReader() {
  http_parser_settings_init(&settings_);
  settings_.on_body = onBody;
  settings_.on_message_complete = onComplete;
  http_parser_init(&parser_, HTTP_RESPONSE);
  parser_.data = this;
}

int AnswerReader::onBody(http_parser* parser, const char* at, size_t length) {
  auto* reader = static_cast<AnswerReader*>(parser->data);
  if (reader->reply_.body.size() + length > kMaxAnswerBody) {
    reader->tooLarge_ = true;
    return 1;
  }
  reader->reply_.body.append(at, length);
  return 0;
}

int AnswerReader::onComplete(http_parser* parser) {
  static_cast<AnswerReader*>(parser->data)->complete_ = true;
  // Stop at the end of the one answer; anything after it is not read.
  http_parser_pause(parser, 1);
  return 0;
}

bool AnswerReader::feed(const char* data, size_t size) {
  if (complete_) return true;
  if (!reply_.problem.empty()) return false;
  total_ += size;
  if (total_ > kMaxAnswerBytes) {
    reply_.problem = "the service's answer is larger than " + std::to_string(kMaxAnswerBytes) + " bytes";
    reply_.failure = Verdict::kFailed;
    return false;
  }
  // A read of nothing is the end of the stream, which the parser is told of
  // too: an answer that ends with the connection is complete then.
  http_parser_execute(&parser_, &settings_, data, size);
  const http_errno error = HTTP_PARSER_ERRNO(&parser_);
  if (tooLarge_) {
    reply_.problem = "the service's answer is larger than " + std::to_string(kMaxAnswerBody) + " bytes";
    reply_.failure = Verdict::kFailed;
    return false;
  }
  if (error != HPE_OK && error != HPE_PAUSED) {
    reply_.problem = std::string("the service's answer is not HTTP: ") + http_errno_description(error);
    reply_.failure = Verdict::kFailed;
    return false;
  }
  if (size == 0 && !complete_) {
    reply_.problem = "the service closed the connection before its answer was complete";
    return false;
  }
  return true;
}

HttpReply AnswerReader::takeReply() {
  HttpReply reply;
  if (complete_ && (parser_.status_code < 100 || parser_.status_code > 599)) {
    // The parser takes any three digits; a status outside HTTP's is no answer.
    reply.problem = "the service's answer has no HTTP status";
    reply.failure = Verdict::kFailed;
  } else if (complete_) {
    reply.status = parser_.status_code;
    reply.body = std::move(reply_.body);
  } else {
    reply.problem = reply_.problem.empty() ? "the service's answer is incomplete" : std::move(reply_.problem);
    reply.failure = reply_.failure;
  }
  return reply;
}

HttpReply exchangeDirect(const ServiceEndpoint& endpoint, const RequestBody& body,
                         const char* authorization, long timeoutMs) {
  HttpReply reply;
  const long long deadlineMs = nowMs() + timeoutMs;
  RequestText request;
  if (!buildRequest(endpoint, body, authorization, request)) {
    reply.problem = "the request does not fit its buffer";
    reply.failure = Verdict::kModuleError;
    return reply;
  }
  Socket socket(-1);
  if (!connectTo(endpoint, deadlineMs, socket, reply.problem, reply.failure) ||
      !sendAll(socket.fd, request, deadlineMs, reply.problem))
    return reply;

  AnswerReader reader;
  char buffer[2048];
  while (!reader.complete()) {
    const ssize_t n = recv(socket.fd, buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (waitFor(socket.fd, POLLIN, deadlineMs)) continue;
      reply.problem = "the service did not answer in time";
      return reply;
    }
    if (n < 0) {
      reply.problem = std::string("the service's connection failed while reading: ") + strerror(errno);
      return reply;
    }
    if (!reader.feed(buffer, static_cast<size_t>(n))) break;
  }
  return reader.takeReply();
}

}  // namespace quorvin::pam
