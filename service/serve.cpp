#include "service/serve.h"

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "src/primitives/secure.h"
#include "service/batcher.h"
#include "service/console/console_server.h"
#include "tools/enrol/enrolment_draft.h"
#include "service/http_server.h"
#include "service/listeners.h"
#include "service/pin_hash_pool.h"
#include "service/metrics.h"
#include "service/request_log.h"
#include "service/secrets.h"
#include "settings/hotp_settings.h"
#include "settings/pin_settings.h"
#include "settings/private_file.h"
#include "settings/throttle_settings.h"
#include "settings/program_clock.h"
#include "store/backend.h"
#include "store/day_searches.h"
#include "store/resync_search.h"

namespace quorvin::service {
namespace {

// A PEM private key is a few kilobytes at most.
constexpr std::size_t kMaxTlsKeyFile = 64 * 1024;

void say(const std::string& message) {
  std::string line = "quorvin serve: ";
  for (const char c : message) line += (c == '\n' || c == '\r') ? ' ' : c;
  writeLogLine(line + "\n");
}

int startFailure(const std::string& message) {
  say(message);
  return 2;
}

bool readTextFile(const std::string& path, std::string& out, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot read " + path;
    return false;
  }
  std::ostringstream text;
  text << in.rdbuf();
  out = text.str();
  return true;
}

// readTlsKey reads the TLS private key under the record key's file rules.
bool readTlsKey(const std::string& path, std::string& out, std::string& error) {
  std::string why;
  if (settings::readPrivateFile(path, kMaxTlsKeyFile, out, why)) return true;
  error = "TLS key file " + why;
  return false;
}

// reload replaces the key ring and the client secret; a failure keeps the
// old. One line each for the ring and the client secret, saying what happened.
void reload(const ServeOptions& options, SharedSecrets& secrets) {
  std::string error;
  if (!loadKeyRing(secrets, error)) {
    say("reload: record key kept as it was: " + error);
  } else {
    say("reload: record key reloaded (" + keyRingText(secrets) + ")");
  }
  if (options.clientSecretFile.empty()) return;
  std::shared_ptr<const ClientSecret> secret;
  if (!loadClientSecret(options.clientSecretFile, secret, error)) {
    say("reload: client secret kept as it was: " + error);
    return;
  }
  std::lock_guard lock(secrets.mutex);
  secrets.clientSecret = std::move(secret);
  say("reload: client secret reloaded");
}

// The signal descriptor, closed on every way out of runServe.
struct SignalDescriptor {
  int fd;
  explicit SignalDescriptor(int descriptor) : fd(descriptor) {}
  SignalDescriptor(const SignalDescriptor&) = delete;
  SignalDescriptor& operator=(const SignalDescriptor&) = delete;
  ~SignalDescriptor() {
    if (fd >= 0) close(fd);
  }
};

// Descriptors beyond the HTTP layer's: standard streams, the signal
// descriptor, the store's files and libraries' own, with room to spare.
constexpr uint64_t kOtherDescriptors = 64;

// haveDescriptorsFor makes sure this process may open |needed| descriptors,
// raising its soft limit as far as the hard one allows. A service that runs
// out of descriptors stops accepting on every listener, the Unix socket of
// local logins included, so it refuses to start with too few.
bool haveDescriptorsFor(uint64_t needed, std::string& error) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    error = std::string("cannot read the descriptor limit: ") + std::strerror(errno);
    return false;
  }
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < needed) {
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < needed) {
      error = "the descriptor limit (" + std::to_string(limit.rlim_max) + ") is below the " +
              std::to_string(needed) +
              " that the listeners' connection limits need: raise LimitNOFILE (systemd) or "
              "ulimit -n, or lower --max-connections";
      return false;
    }
    limit.rlim_cur = needed;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      error = std::string("cannot raise the descriptor limit: ") + std::strerror(errno);
      return false;
    }
  }
  return true;
}

// waitUntilIdle waits until no request is in flight, up to |deadline|.
// Meanwhile the deadline keeper still holds the bound for verifications the
// store keeps waiting.
bool waitUntilIdle(const HttpServer& server, std::chrono::steady_clock::time_point deadline) {
  while (server.inFlight.load() > 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace

int runServe(const ServeOptions& options) {
  // Signals are read from a descriptor in this loop, never handled on a
  // thread: blocked here, before any thread starts, they stay blocked in all.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  const SignalDescriptor signalFd{signalfd(-1, &signals, SFD_CLOEXEC)};
  if (signalFd.fd < 0) return startFailure("signalfd failed");

  std::string error;
  store::ThrottlePolicy policy;
  store::PinPolicy pins;
  settings::ProgramClock programClock;
  int32_t hotpLookAhead = store::kDefaultHotpLookAhead;
  if (!settings::loadThrottlePolicy(policy, error) || !settings::loadPinPolicy(pins, error) ||
      !settings::loadProgramClock(programClock, error) ||
      !settings::loadHotpLookAhead(hotpLookAhead, error))
    return startFailure(error);
  if (options.hotpLookAhead >= 0) hotpLookAhead = options.hotpLookAhead;
  // Said at every start, as the policy holds for the service's whole run.
  if (const std::string warning = settings::throttleWarning(policy); !warning.empty())
    std::fprintf(stderr, "quorvin serve: warning: %s\n", warning.c_str());

  SharedSecrets secrets;
  secrets.keyFile = options.keyFile;
  secrets.previousKeyFile = options.previousKeyFile;
  if (!loadKeyRing(secrets, error)) return startFailure(error);
  if (!options.clientSecretFile.empty() &&
      !loadClientSecret(options.clientSecretFile, secrets.clientSecret, error))
    return startFailure(error);

  // The store must open (and its schema be current) before anyone is told
  // the service is ready; afterwards, losing it gives 503s until it returns.
  // A store that does not exist yet is created as the first `issue` creates
  // it (private to this user, under the key), so that a service started
  // before the first enrolment runs, accepting nothing until tokens come.
  {
    store::Store probe;
    if (!store::openStore(options.storeLocation, store::StoreAccess::kCreate, &secrets.key->keys.current,
                          probe, error))
      return startFailure(error);
    // A mistyped location would otherwise serve an empty store unnoticed.
    if (probe.created)
      std::fprintf(stderr, "quorvin serve: created a new, empty store %s\n",
                   store::isPostgresLocation(options.storeLocation)
                       ? "in the PostgreSQL database"
                       : ("at " + options.storeLocation).c_str());
  }

  std::vector<Listener> listeners;
  if (!activatedListeners(listeners, error)) return startFailure(error);
  for (const std::string& where : options.listen) {
    Listener listener;
    if (!openListener(where, listener, error)) return startFailure(error);
    listeners.push_back(std::move(listener));
  }
  if (listeners.empty()) return startFailure("no listener: give --listen unix:PATH or HOST:PORT");

  HttpSettings http;
  http.connectionLimit = options.maxConnections;
  http.connectionsPerAddress = options.connectionsPerAddress;
  http.deadlines.request = std::chrono::seconds(options.requestTimeoutSeconds);
  const bool tlsGiven = !options.tlsCertFile.empty() || !options.tlsKeyFile.empty();
  if (tlsGiven && (options.tlsCertFile.empty() || options.tlsKeyFile.empty()))
    return startFailure("--tls-cert and --tls-key go together");
  if (tlsGiven && (!readTextFile(options.tlsCertFile, http.tlsCertificate, error) ||
                   !readTlsKey(options.tlsKeyFile, http.tlsKey, error)))
    return startFailure(error);
  for (const Listener& listener : listeners) {
    if (!listener.tcp) continue;
    if (secrets.clientSecret == nullptr)
      return startFailure(listener.name + ": a TCP listener needs --client-secret-file");
    if (!listener.loopback && !tlsGiven)
      return startFailure(listener.name +
                          ": a listener off the loopback address needs --tls-cert and --tls-key");
  }

  // The console's listener, opened with the others so that a wrong address
  // stops the start; it is off the loopback address only with TLS.
  Listener consoleListener;
  if (!options.consoleListen.empty()) {
    if (!openListener(options.consoleListen, consoleListener, error))
      return startFailure("--console-listen: " + error);
    if (consoleListener.tcp && !consoleListener.loopback && !tlsGiven)
      return startFailure(consoleListener.name +
                          ": a console listener off the loopback address needs --tls-cert and "
                          "--tls-key");
  }
  if (!options.softTokenUrl.empty() && !enrol::checkAppUrl(options.softTokenUrl, error))
    return startFailure("--app-url: " + error);

  const int storeConnections =
      options.storeConnections > 0 ? options.storeConnections
                                   : (store::isPostgresLocation(options.storeLocation) ? 4 : 1);
  if (!haveDescriptorsFor(descriptorsNeeded(http, listeners.size()) +
                              2 * static_cast<uint64_t>(storeConnections + options.pinHashThreads) +
                              kOtherDescriptors,
                          error))
    return startFailure(error);

  // On every way out the HTTP side stops its batcher first (its jobs resume
  // suspended requests), then itself; the batcher, declared first, outlives
  // the deadline keeper that expires its jobs.
  Metrics metrics;
  // The day searches' threads live as long as the service.
  store::DaySearches daySearches;
  daySearches.threads = store::usableCores(8) - 1;
  daySearches.perSecond = options.daySearches;
  startDaySearches(daySearches);
  metrics.daySearches = &daySearches;
  Batcher batcher;
  HttpServer server;
  batcher.daySearches = &daySearches;
  metrics.eventFolding = &batcher.eventFolding;
  batcher.metrics = &metrics;
  batcher.secrets = &secrets;
  batcher.settings.storeLocation = options.storeLocation;
  // The service's connections are long-lived: preparing each statement
  // once spares the server parsing and planning it for every batch, where
  // the session is the connection's own.
  batcher.settings.storeOptions.prepareStatements = !options.transactionPooler;
  batcher.settings.policy = policy;
  batcher.settings.pinRequired = options.requirePin || pins.required;
  batcher.settings.hotpLookAhead = hotpLookAhead;
  batcher.settings.clock = programClock.clock();
  metrics.throttledTokens.clock = programClock.clock();
  batcher.settings.connections = storeConnections;
  batcher.settings.queueDeadline = std::chrono::seconds(options.answerWithinSeconds);
  startBatcher(batcher);
  // After the batcher and the HTTP side, so it stops first: its jobs go on
  // to the batcher.
  PinHashPool pinHashes;
  pinHashes.batcher = &batcher;
  pinHashes.settings.threads = options.pinHashThreads;
  pinHashes.settings.longestQueue = static_cast<std::size_t>(options.pinHashQueue);
  // A connection has one request in flight at a time: the reads' queue holds
  // as many as the listeners' connections, and no flood takes every place.
  pinHashes.settings.longestReads =
      static_cast<std::size_t>(options.maxConnections) * listeners.size();
  startPinHashPool(pinHashes);

  server.routes = RouteContext{&metrics, &secrets};
  server.batcher = &batcher;
  server.settings = std::move(http);
  if (!startHttp(server, listeners, error)) return startFailure(error);
  for (const Listener& listener : listeners)
    say("listening on " + listener.name + (listener.tcp && tlsGiven ? " (TLS)" : ""));
  console::SessionTable consoleSessions(console::consoleLimits());
  console::LoginThrottle consoleThrottle(policy);
  console::ConsoleServer consoleServer;
  if (consoleListener.fd >= 0) {
    consoleServer.context = console::ConsoleContext{
        options.storeLocation, &secrets, policy, options.requirePin || pins.required,
        programClock.clock(), console::monotonicSeconds, &consoleSessions, &consoleThrottle,
        consoleListener.tcp && (!consoleListener.loopback || tlsGiven)};
    consoleServer.context.pins = pins;
    consoleServer.context.softTokenUrl = options.softTokenUrl;
    consoleServer.context.hotpLookAhead = hotpLookAhead;
    consoleServer.filesDir =
        options.consoleFiles.empty() ? console::kDefaultConsoleFiles : options.consoleFiles;
    consoleServer.connectionLimit = options.maxConnections;
    consoleServer.connectionsPerAddress = options.connectionsPerAddress;
    consoleServer.deadlines = server.settings.deadlines;
    consoleServer.tlsCertificate = &server.settings.tlsCertificate;
    consoleServer.tlsKey = &server.settings.tlsKey;
    if (!console::startConsole(consoleServer, consoleListener, error)) return startFailure(error);
    say("console listening on " + consoleListener.name +
        (consoleListener.tcp && tlsGiven ? " (TLS)" : ""));
  }
  sd_notify(0, "READY=1\nSTATUS=answering verifications");

  for (;;) {
    pollfd waiting{signalFd.fd, POLLIN, 0};
    if (poll(&waiting, 1, -1) <= 0) continue;
    signalfd_siginfo info{};
    if (read(signalFd.fd, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
    if (info.ssi_signo == SIGHUP) {
      sd_notify(0, "RELOADING=1");
      reload(options, secrets);
      sd_notify(0, "READY=1");
      continue;
    }
    break;
  }

  // Drain: no new connections, every request in flight answered and its
  // batch committed, then the connections close.
  sd_notify(0, "STOPPING=1");
  say("stopping: answering the requests in flight");
  server.draining = true;
  console::stopConsole(consoleServer);
  quiesceHttp(server);
  for (Listener& listener : listeners) stopListening(listener);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kDrainSeconds);
  const bool idle = waitUntilIdle(server, deadline);
  stopPinHashPool(pinHashes);
  stopBatcher(batcher);
  if (!idle || !waitUntilIdle(server, deadline)) {
    // A request still suspended cannot be ended cleanly; its batch has been
    // committed or failed, so leaving without answering it loses nothing.
    say("stopped with requests unanswered after " + std::to_string(kDrainSeconds) + " s");
    std::_Exit(1);
  }
  stopHttp(server);
  say("stopped");
  return 0;
}

}  // namespace quorvin::service
