// Deadlines for the HTTP layer's connections, whatever their clients do.
// libmicrohttpd's own timeout measures idleness, and every byte a client
// trickles resets it: a client sending one header line every few seconds
// would hold its connection for ever, and enough of them hold them all. Here
// each connection is in one phase at a time and each phase has a deadline
// that no byte moves:
//   receiving  from the connection's start (its first request) or the start
//              of a request's line, until the whole request is read;
//   idle       from the last answer, until the next request's line begins;
//   waiting    for the store (the batcher's own bound applies);
//   sending    from the answer's queueing, until it is sent.
// A connection past its deadline is shut down; libmicrohttpd then closes it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

namespace quorvin::service {

enum class ConnectionPhase { kReceiving, kIdle, kWaiting, kSending };

struct ConnectionDeadlines {
  std::chrono::milliseconds request{std::chrono::seconds(10)};  // receiving, sending
  std::chrono::milliseconds idle{std::chrono::seconds(30)};
};

// deadlineOf is when a connection that entered |phase| at |since| is cut;
// none while it waits for the store.
std::optional<std::chrono::steady_clock::time_point> deadlineOf(
    ConnectionPhase phase, std::chrono::steady_clock::time_point since,
    const ConnectionDeadlines& deadlines);

struct WatchedConnection {
  int fd = -1;
  ConnectionPhase phase = ConnectionPhase::kReceiving;
  std::chrono::steady_clock::time_point since;
  bool cut = false;
  std::list<WatchedConnection>::iterator self;  // its place in the watch
};

class ConnectionWatch {
 public:
  // Each connection cut is counted in |cutCount|, which must outlive the watch.
  ConnectionWatch(ConnectionDeadlines deadlines, std::atomic<uint64_t>& cutCount);
  ~ConnectionWatch();
  ConnectionWatch(const ConnectionWatch&) = delete;
  ConnectionWatch& operator=(const ConnectionWatch&) = delete;

  // opened starts watching the connection on |fd|, receiving from now. The
  // handle stays valid until closed(); the caller keeps it with the
  // connection.
  WatchedConnection* opened(int fd);
  // enter moves the connection to |phase| from now. Entering kReceiving
  // while already receiving keeps the earlier start: the first request's
  // deadline runs from the connection's start.
  void enter(WatchedConnection* connection, ConnectionPhase phase);
  // closed stops watching; called before the descriptor is closed, so the
  // watch never shuts down a descriptor that was reused.
  void closed(WatchedConnection* connection);

 private:
  void run();

  const ConnectionDeadlines deadlines_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::list<WatchedConnection> connections_;
  std::atomic<uint64_t>& cutCount_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace quorvin::service
