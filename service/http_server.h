// The HTTP layer: one libmicrohttpd daemon per listener, sharing the route
// table and the batcher. A request that needs the store is suspended while
// its job waits for its batch's commit and resumed to be answered, so no
// HTTP thread ever waits for the store.
#pragma once

#include <microhttpd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "service/batcher.h"
#include "service/deadline_keeper.h"
#include "service/listeners.h"
#include "service/routes.h"

namespace quorvin::service {

struct HttpSettings {
  HttpSettings() = default;
  HttpSettings(HttpSettings&&) = default;
  HttpSettings& operator=(HttpSettings&&) = default;
  ~HttpSettings();  // wipes the TLS key
  unsigned threadsPerListener = 2;
  unsigned connectionLimit = 1024;       // per listener, idle keep-alive ones included
  unsigned connectionsPerAddress = 64;   // per client address, on TCP listeners
  ConnectionDeadlines deadlines;
  std::string tlsCertificate;  // PEM; with the key, TCP listeners speak TLS
  std::string tlsKey;          // PEM; wiped when the server stops
};

struct HttpServer;

// What the HTTP library may still log this second.
struct MessageBudget {
  std::mutex mutex;
  int64_t second = 0;
  int written = 0;
  uint64_t suppressed = 0;
};

struct ListenerDaemon {
  HttpServer* server = nullptr;
  Listener* listener = nullptr;
  MHD_Daemon* daemon = nullptr;
  bool tls = false;
};

// Requests whose answers are in, waiting to be resumed. libmicrohttpd wakes
// a connection's thread at every MHD_resume_connection, and on a shared core
// the woken thread preempts the store worker, answers that one connection
// and sleeps again: a batch's answers would cost a pair of task switches
// each. So the worker resumes one request of the group, the carrier, and
// the HTTP thread that answers it resumes the rest, which costs it no
// switch; the deadline keeper's pass and stopHttp resume whatever is left.
//
// The carrier's HTTP thread also makes the answers and request-log lines of
// the requests it takes and writes the lines in one write before any of
// them is resumed: a batch costs one write(2) rather than one a request,
// every line is out before its answer, and the store worker, which every
// request waits for, spends nothing on either. |writing| is held from taking
// requests out to their lines' write, so that lines keep the order in which
// the outcomes came.
struct Exchange;  // one request, from its first byte to its answer
struct ResumeRelay {
  std::mutex mutex;
  std::vector<Exchange*> waiting;  // suspended, their outcomes written
  uint64_t delivered = 0;          // outcomes delivered so far, each request's number
  bool carrierOut = false;  // a resumed request will take |waiting| when it runs
  std::mutex writing;       // taken before |mutex|, while lines taken out are written
};

// stopHttp closes every connection and stops the daemons; no request may be
// suspended any more (stop the batcher first).
void stopHttp(HttpServer& server);

// The HTTP side of the service: stopped when it goes out of scope, if not
// before, its batcher first (whose jobs resume its requests); declare it
// after the batcher, which its deadline keeper expires until it stops.
struct HttpServer {
  ~HttpServer() {
    if (batcher != nullptr) stopBatcher(*batcher);
    stopHttp(*this);
  }
  RouteContext routes{};
  Batcher* batcher = nullptr;
  HttpSettings settings;
  std::atomic<bool> draining{false};  // answers ask clients to close
  std::atomic<int64_t> inFlight{0};   // requests begun and not yet finished
  std::vector<std::unique_ptr<ListenerDaemon>> daemons;
  std::unique_ptr<DeadlineKeeper> keeper;  // every connection's deadline, the store's bound
  MessageBudget libraryMessages;
  ResumeRelay relay;
};

// descriptorsNeeded is how many file descriptors the HTTP layer may hold
// with every listener full: the connections, the lingering ones, and the
// daemons' own.
uint64_t descriptorsNeeded(const HttpSettings& settings, size_t listeners);

// startHttp starts a daemon on each of |listeners|, which must outlive it.
bool startHttp(HttpServer& server, std::vector<Listener>& listeners, std::string& error);

// quiesceHttp stops accepting connections; open ones are still served.
void quiesceHttp(HttpServer& server);

}  // namespace quorvin::service
