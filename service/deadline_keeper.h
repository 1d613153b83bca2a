// The one keeper of the HTTP layer's deadlines, whatever its clients and its
// store do. Each connection is in one phase at a time, and each phase has a
// deadline that no byte moves (a client trickling one header line every few
// seconds must not hold its connection for ever, and enough of them hold
// them all):
//   receiving  from the connection's start (its first request) or the start
//              of a request's line, until the whole request is read;
//   idle       from the last answer, until the next request's line begins;
//   waiting    for the store: the answer bound, which the batcher's
//              expiry keeps for queued jobs and for batches the store holds;
//   sending    from the answer's queueing, until it is sent;
//   lingering  a connection answered before its request body was read: its
//              socket is handed here, and what the client still sends is
//              read and discarded until it closes or the linger bound passes.
// A connection past its deadline is shut down; libmicrohttpd then closes it.
// One thread keeps them all, woken by the lingering sockets, by new ones
// handed over, and every kKeeperPeriod for the rest.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorvin::service {

enum class ConnectionPhase { kReceiving, kIdle, kWaiting, kSending };

struct ConnectionDeadlines {
  std::chrono::milliseconds request{std::chrono::seconds(10)};  // receiving, sending
  std::chrono::milliseconds idle{std::chrono::seconds(30)};
};

// Lingering close: closing a connection whose client is still sending the
// body of a request answered early (a 413, a 401 without the secret) would
// make the kernel reset it (TCP) or fail the client's next write (Unix
// sockets), and the client would lose the answer it was sent.
struct LingerSettings {
  std::chrono::milliseconds bound{5000};  // from the hand-over to the cut-off
  std::size_t maxConnections = 256;       // beyond this, closed at once
};

// How often the keeper looks at the connections' deadlines and runs the
// store's expiry: a deadline is kept at most this late.
inline constexpr std::chrono::milliseconds kKeeperPeriod{250};

// deadlineOf is when a connection that entered |phase| at |since| is cut;
// none while it waits for the store, whose answer bound ends that phase.
std::optional<std::chrono::steady_clock::time_point> deadlineOf(
    ConnectionPhase phase, std::chrono::steady_clock::time_point since,
    const ConnectionDeadlines& deadlines);

struct WatchedConnection {
  int fd = -1;
  ConnectionPhase phase = ConnectionPhase::kReceiving;
  std::chrono::steady_clock::time_point since;
  bool cut = false;
  std::list<WatchedConnection>::iterator self;  // its place in the keeper
};

class DeadlineKeeper {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;
  // Each connection cut is counted in |cutCount|, which must outlive the
  // keeper; |expire| is run every period with the time (the store's answer
  // bound) and must outlive it too. |error| says why it could not start.
  DeadlineKeeper(ConnectionDeadlines deadlines, LingerSettings linger,
                 std::atomic<uint64_t>& cutCount, std::function<void(SteadyTime)> expire);
  ~DeadlineKeeper();  // closes every connection still lingering
  DeadlineKeeper(const DeadlineKeeper&) = delete;
  DeadlineKeeper& operator=(const DeadlineKeeper&) = delete;

  // running tells whether its thread started; without it no deadline is kept.
  bool running() const { return thread_.joinable(); }

  // opened starts watching the connection on |fd|, receiving from now. The
  // handle stays valid until closed(); the caller keeps it with the
  // connection.
  WatchedConnection* opened(int fd);
  // enter moves the connection to |phase| from now. Entering kReceiving
  // while already receiving keeps the earlier start: the first request's
  // deadline runs from the connection's start.
  void enter(WatchedConnection* connection, ConnectionPhase phase);
  // closed stops watching; called before the descriptor is closed, so the
  // keeper never shuts down a descriptor that was reused.
  void closed(WatchedConnection* connection);
  // linger takes ownership of |fd|, a connected socket whose answer has been
  // sent; it is closed when its client has gone or the linger bound passed.
  void linger(int fd);

 private:
  void run();
  void adoptLingering();
  // drain reads what |fd| holds, releasing it once its client has gone.
  void drain(int fd);
  // release stops watching the lingering |fd| and closes it.
  void release(int fd);
  void cutLate(SteadyTime now);
  int millisecondsUntil(SteadyTime nextPeriod) const;

  const ConnectionDeadlines deadlines_;
  const LingerSettings linger_;
  std::atomic<uint64_t>& cutCount_;
  const std::function<void(SteadyTime)> expire_;
  int epoll_ = -1;
  int wake_ = -1;  // eventfd: sockets handed over, or the stop
  std::mutex mutex_;
  std::list<WatchedConnection> connections_;
  std::vector<int> handedOver_;   // to linger, not yet watched
  std::size_t lingeringCount_ = 0;  // handed over and not yet closed
  bool stopping_ = false;
  std::map<int, SteadyTime> lingering_;  // the thread's own: each socket's cut-off
  std::thread thread_;
};

}  // namespace quorvin::service
