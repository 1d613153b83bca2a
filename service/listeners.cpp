/*
 * Turns a --listen value or a descriptor inherited from systemd into a Listener that is already
 * listening, non-blocking and named for messages. openListener picks the Unix or the TCP path by
 * prefix, while activatedListeners only identifies sockets that are bound already. Failures put
 * their text in |error| and return false. A Listener owns its descriptor as soon as |fd| is set,
 * so later failures leave the closing to its destructor. Shutdown runs stopListening first and
 * closeListener later, and both may run on the same Listener.
 */
#include "service/listeners.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quorvin::service {
namespace {

// The kernel lowers this to net.core.somaxconn where that is smaller.
constexpr int kBacklog = 1024;

// Reads errno before close, which may overwrite it. |fd| is negative when socket() itself failed,
// and then there is nothing to close. The constant false lets callers return the call directly.
bool fail(int fd, const std::string& what, std::string& error) {
  error = what + ": " + std::strerror(errno);
  if (fd >= 0) close(fd);
  return false;
}

// The current flags are read first so that setting O_NONBLOCK keeps the others. Without it, an
// accept whose client has gone since the wake-up could block its thread.
void makeNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

bool isLoopback(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&address);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (address.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address);
    if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) return true;
    return IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) && in6->sin6_addr.s6_addr[12] == 127;
  }
  return false;
}

// describeTcp fills a TCP listener's name and loopback flag from its socket.
bool describeTcp(Listener& listener, std::string& error) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  // Asks the socket rather than reusing the configured text, because with port 0 only the kernel
  // knows which port was bound.
  if (getsockname(listener.fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    error = std::string("getsockname: ") + std::strerror(errno);
    return false;
  }
  listener.tcp = true;
  listener.loopback = isLoopback(address);
  listener.name = addressText(reinterpret_cast<const sockaddr*>(&address));
  return true;
}

bool parseTcp(const std::string& where, sockaddr_storage& address, socklen_t& length) {
  // Splits at the last colon, as an IPv6 host has colons of its own: "[::1]:8080" gives "[::1]"
  // and "8080". Without brackets, "::1:8080" leaves the host "::1", which the IPv4 branch rejects.
  const auto colon = where.rfind(':');
  if (colon == std::string::npos || colon + 1 == where.size()) return false;
  std::string host = where.substr(0, colon);
  const std::string portText = where.substr(colon + 1);
  // At most five characters, all digits, so stoul can neither throw nor overflow. 99999 still gets
  // through here and is stopped by the range check below.
  if (portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos)
    return false;
  const unsigned long port = std::stoul(portText);
  if (port > 65535) return false;
  address = sockaddr_storage{};
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    length = sizeof *in6;
    // inet_pton takes numeric addresses only, so a host name is an error and no lookup is made.
    return inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) == 1;
  }
  auto* in = reinterpret_cast<sockaddr_in*>(&address);
  in->sin_family = AF_INET;
  in->sin_port = htons(static_cast<uint16_t>(port));
  length = sizeof *in;
  return inet_pton(AF_INET, host.c_str(), &in->sin_addr) == 1;
}

bool openTcp(const std::string& where, Listener& listener, std::string& error) {
  sockaddr_storage address{};
  socklen_t length = 0;
  if (!parseTcp(where, address, length)) {
    error = "--listen " + where + ": want unix:PATH, IPV4:PORT or [IPV6]:PORT";
    return false;
  }
  const int fd = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(fd, "socket for " + where, error);
  const int on = 1;
  // Lets a restarted service bind its port while connections of the previous run are still in
  // TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (address.ss_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0)
    return fail(fd, "cannot listen on " + where, error);
  if (listen(fd, kBacklog) != 0) return fail(fd, "cannot listen on " + where, error);
  makeNonBlocking(fd);
  // Set before describeTcp, which queries this descriptor. From here the Listener closes it, also
  // when describeTcp fails.
  listener.fd = fd;
  return describeTcp(listener, error);
}

// A socket file left by a process that died answers no connection; one that
// answers belongs to a running service and is left alone.
bool clearStaleSocket(const std::string& path, const sockaddr_un& address, std::string& error) {
  struct stat info {};
  // lstat does not follow a symbolic link, so a link at the path is refused below as not being a
  // socket. If lstat fails, nothing is removed and bind reports any real problem with the path.
  if (lstat(path.c_str(), &info) != 0) return true;
  if (!S_ISSOCK(info.st_mode)) {
    error = "--listen unix:" + path + ": the path exists and is not a socket";
    return false;
  }
  const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool live =
      probe >= 0 && connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  if (probe >= 0) close(probe);
  if (live) {
    error = "--listen unix:" + path + ": another process answers on this socket";
    return false;
  }
  // bind fails with EADDRINUSE on an existing path, even one whose socket is dead, so the file has
  // to go first.
  unlink(path.c_str());
  return true;
}

bool openUnix(const std::string& path, Listener& listener, std::string& error) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path needs room for its terminating zero: with the 108 bytes Linux gives sun_path, 107
  // characters is the longest accepted.
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    error = "--listen unix:" + path + ": the path is empty or too long";
    return false;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (!clearStaleSocket(path, address, error)) return false;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(fd, "socket for unix:" + path, error);
  // Created under the process's umask (owner only), then opened to the
  // socket's group: there is no moment when others could connect.
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    return fail(fd, "cannot listen on unix:" + path, error);
  // The mode is widened before listen, so by the time connections are accepted the group already
  // has access. bind has created the file by now, so a failure here must remove it.
  if (chmod(path.c_str(), 0660) != 0 || listen(fd, kBacklog) != 0) {
    unlink(path.c_str());
    return fail(fd, "cannot listen on unix:" + path, error);
  }
  makeNonBlocking(fd);
  listener.fd = fd;
  listener.name = "unix:" + path;
  // Marks the file as this process's to delete. It is set only after every step has succeeded.
  listener.unixPath = path;
  return true;
}

}  // namespace

bool openListener(const std::string& where, Listener& listener, std::string& error) {
  // Move assignment closes whatever socket the caller's Listener still held.
  listener = Listener{};
  if (where.rfind("unix:", 0) == 0) return openUnix(where.substr(5), listener, error);
  return openTcp(where, listener, error);
}

bool activatedListeners(std::vector<Listener>& listeners, std::string& error) {
  // The argument 1 removes the LISTEN_* variables, so child processes do not take these
  // descriptors for theirs. Zero means no activation: the loop is skipped and the call succeeds.
  // Otherwise descriptors run from 3, so two sockets are 3 and 4.
  const int count = sd_listen_fds(1);
  if (count < 0) {
    error = std::string("socket activation: ") + std::strerror(-count);
    return false;
  }
  for (int fd = SD_LISTEN_FDS_START; fd < SD_LISTEN_FDS_START + count; ++fd) {
    Listener listener;
    // Owned from here, so the error returns below close it. unixPath stays empty, which keeps
    // removeSocketFile away from systemd's socket file.
    listener.fd = fd;
    listener.activated = true;
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    makeNonBlocking(fd);
    // The 1 asks for a socket in listening state. These checks return a negative number on error,
    // so "> 0" treats an error like a plain no.
    if (sd_is_socket_unix(fd, SOCK_STREAM, 1, nullptr, 0) > 0) {
      sockaddr_un address{};
      socklen_t length = sizeof address;
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
      listener.name = std::string("unix:") + address.sun_path;
    } else if (sd_is_socket_inet(fd, 0, SOCK_STREAM, 1, 0) > 0) {
      if (!describeTcp(listener, error)) return false;
    } else {
      error = "socket activation: descriptor " + std::to_string(fd) +
              " is not a listening stream socket";
      return false;
    }
    // The move leaves the local Listener with fd -1, so its destructor at the end of the pass
    // closes nothing.
    listeners.push_back(std::move(listener));
  }
  return true;
}

std::string addressText(const sockaddr* address) {
  // Sized for the longest IPv6 text, which also fits IPv4. The "?" remains if inet_ntop fails.
  char host[INET6_ADDRSTRLEN] = "?";
  uint16_t port = 0;
  const bool v6 = address->sa_family == AF_INET6;
  if (address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    port = ntohs(in->sin_port);
  } else if (v6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    port = ntohs(in6->sin6_port);
  } else {
    return "-";
  }
  // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) about
  // a literal added to a temporary string.
  std::string text;
  if (v6) text += '[';
  text += host;
  if (v6) text += ']';
  text += ':';
  text += std::to_string(port);
  return text;
}

namespace {

// Clearing the path makes a second call do nothing. closeListener therefore cannot delete a socket
// file that a successor created at the same path after stopListening.
void removeSocketFile(Listener& listener) {
  if (!listener.unixPath.empty()) unlink(listener.unixPath.c_str());
  listener.unixPath.clear();
}

}  // namespace

void stopListening(Listener& listener) {
  // On Linux a listening socket that is shut down refuses what comes next:
  // TCP answers a reset, a Unix socket ECONNREFUSED. A socket systemd handed
  // over is systemd's too, and shutting it down would end it for the next
  // start as well: it keeps listening, and what arrives meanwhile waits in
  // its queue for the service that systemd starts next.
  if (listener.fd >= 0 && !listener.activated) shutdown(listener.fd, SHUT_RDWR);
  removeSocketFile(listener);
}

// Harmless to repeat: fd becomes -1 and the path is emptied. Both the destructor and move
// assignment rely on this for Listeners that are empty or moved from.
void closeListener(Listener& listener) {
  if (listener.fd >= 0) close(listener.fd);
  listener.fd = -1;
  removeSocketFile(listener);
}

}  // namespace quorvin::service
