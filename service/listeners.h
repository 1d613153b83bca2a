// The sockets the service answers on: Unix sockets (access is the socket's
// file mode and group) and TCP, opened from --listen or handed over by
// systemd's socket activation.
#pragma once

#include <sys/socket.h>

#include <string>
#include <vector>

namespace quorvin::service {

struct Listener {
  std::string name;      // for messages: unix:PATH or HOST:PORT as bound
  int fd = -1;
  bool tcp = false;       // TCP listeners require the bearer secret
  bool loopback = false;  // a TCP listener on a loopback address
  std::string unixPath;   // a socket file this process created, removed at exit
};

// openListener opens |where|: "unix:PATH" (created mode 0660, replacing a
// stale socket file but never one that a live process answers on) or
// "HOST:PORT" with a numeric IPv4 address or a bracketed IPv6 one; port 0
// picks a free port, which |listener.name| then shows.
bool openListener(const std::string& where, Listener& listener, std::string& error);

// activatedListeners adds the sockets that systemd passed (LISTEN_FDS).
bool activatedListeners(std::vector<Listener>& listeners, std::string& error);

// addressText writes an IPv4 address as HOST:PORT and an IPv6 one as
// [HOST]:PORT; any other family as "-".
std::string addressText(const sockaddr* address);

// closeListener closes the socket and removes the socket file it created.
void closeListener(Listener& listener);

}  // namespace quorvin::service
