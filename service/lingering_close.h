// Lingering close. A connection answered before its request body was read (a
// 413 for a body over the cap, a 401 without the secret) still has the
// client's bytes on their way. Closing it at once would make the kernel
// reset the connection (TCP) or fail the client's next write (Unix sockets),
// and a client still writing would lose the answer it was sent. So such a
// connection is handed here instead: its sending side is already shut down,
// and what the client still sends is read and discarded until the client
// closes, or until a short bound has passed, when it is cut off. Nothing that
// is read is kept.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvin::service {

struct LingerSettings {
  std::chrono::milliseconds bound{5000};  // from adoption to the cut-off
  std::size_t maxConnections = 256;       // beyond this, closed at once
};

class LingeringCloser {
 public:
  explicit LingeringCloser(LingerSettings settings = {});
  ~LingeringCloser();  // closes every connection still lingering
  LingeringCloser(const LingeringCloser&) = delete;
  LingeringCloser& operator=(const LingeringCloser&) = delete;

  // adopt takes ownership of |fd|, a connected socket whose answer has been
  // sent; it is closed when its client has gone or the bound has passed.
  void adopt(int fd);

 private:
  using Clock = std::chrono::steady_clock;
  void run();
  // drain reads what |fd| holds, releasing it once its client has gone.
  void drain(int fd);
  // release stops watching |fd| and closes it.
  void release(int fd);
  // millisecondsToNextDeadline is epoll_wait's timeout: -1 with nothing lingering.
  int millisecondsToNextDeadline() const;

  const LingerSettings settings_;
  int epoll_ = -1;
  int wake_ = -1;  // eventfd: new sockets, or the stop
  std::mutex mutex_;
  std::vector<int> adopted_;  // handed over, not yet watched
  std::size_t count_ = 0;     // adopted and not yet closed
  bool stopping_ = false;
  std::map<int, Clock::time_point> lingering_;  // the thread's own
  std::thread thread_;
};

}  // namespace quorvin::service
