// The console's listener: a libmicrohttpd daemon of its own on
// --console-listen (loopback or any TCP address with TLS, or a Unix socket
// for a reverse proxy), answering the JSON API under /console/api/ and the
// console's built pages from --console-files. Requests are read under the
// verification listeners' limits: the same body cap, connection limits and
// per-phase deadlines (connection_watch.h). Every answer carries the
// headers that keep the pages to themselves: a Content-Security-Policy of
// 'self' with no inline script and no framing, nosniff, and no caching of
// the API's answers.
#pragma once

#include <microhttpd.h>

#include <atomic>
#include <memory>
#include <string>

#include "service/deadline_keeper.h"
#include "service/console/console_api.h"
#include "service/listeners.h"

namespace quorvin::service::console {

// Where the built pages are installed; --console-files overrides it.
inline constexpr char kDefaultConsoleFiles[] = "/usr/share/quorvin/console";

// The headers on every answer of the console's listener.
inline constexpr char kContentSecurityPolicy[] =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

struct ConsoleServer {
  ConsoleContext context;
  std::string filesDir;
  unsigned connectionLimit = 256;
  unsigned connectionsPerAddress = 64;
  ConnectionDeadlines deadlines;
  const std::string* tlsCertificate = nullptr;  // PEM, with the key: TLS on TCP
  const std::string* tlsKey = nullptr;
  Listener* listener = nullptr;
  MHD_Daemon* daemon = nullptr;
  std::unique_ptr<DeadlineKeeper> watch;  // its connections' deadlines
  std::atomic<uint64_t> connectionsCut{0};
  ~ConsoleServer();
};

// consoleLimits gives the session limits: 15 minutes idle and 8 hours in
// all; a build with the testing clock takes a shorter idle time from
// QUORVIN_TESTING_CONSOLE_IDLE (seconds), which other builds ignore.
SessionLimits consoleLimits();

// monotonicSeconds reads a clock that only moves forward.
int64_t monotonicSeconds();

// startConsole starts the daemon on |listener|, which must outlive it.
bool startConsole(ConsoleServer& server, Listener& listener, std::string& error);

// stopConsole closes its connections and stops it.
void stopConsole(ConsoleServer& server);

}  // namespace quorvin::service::console
