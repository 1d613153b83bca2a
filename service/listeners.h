// The sockets the service answers on: Unix sockets (access is the socket's
// file mode and group) and TCP, opened from --listen or handed over by
// systemd's socket activation.
#pragma once

#include <sys/socket.h>

#include <string>
#include <utility>
#include <vector>

namespace quorvin::service {

struct Listener;
// closeListener closes the socket and removes the socket file it created.
void closeListener(Listener& listener);

// stopListening makes the socket refuse new connections (one that systemd
// handed over keeps queueing them for the next start) and removes the
// socket file it created, keeping the descriptor open: the HTTP library's
// own threads may still name a socket it has stopped accepting on until the
// library has stopped, so the listener closes it only after that, when it
// goes out of scope.
void stopListening(Listener& listener);

// A listening socket, closed (and its socket file removed) when it goes out
// of scope. Move-only, as it owns the descriptor.
struct Listener {
  std::string name;      // for messages: unix:PATH or HOST:PORT as bound
  int fd = -1;
  bool tcp = false;       // TCP listeners require the bearer secret
  bool loopback = false;  // a TCP listener on a loopback address
  bool activated = false;  // handed over by systemd, which keeps it open
  std::string unixPath;   // a socket file this process created, removed at exit

  Listener() = default;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  Listener(Listener&& other) noexcept { *this = std::move(other); }
  Listener& operator=(Listener&& other) noexcept {
    if (this != &other) {
      closeListener(*this);
      name = std::move(other.name);
      fd = std::exchange(other.fd, -1);
      tcp = other.tcp;
      loopback = other.loopback;
      activated = other.activated;
      unixPath = std::exchange(other.unixPath, std::string());
    }
    return *this;
  }
  ~Listener() { closeListener(*this); }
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

}  // namespace quorvin::service
