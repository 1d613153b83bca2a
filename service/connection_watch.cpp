#include "service/connection_watch.h"

#include <sys/socket.h>

namespace quorvin::service {
namespace {

// How often deadlines are checked: a connection is cut at most this late.
constexpr std::chrono::milliseconds kSweepInterval{250};

}  // namespace

std::optional<std::chrono::steady_clock::time_point> deadlineOf(
    ConnectionPhase phase, std::chrono::steady_clock::time_point since,
    const ConnectionDeadlines& deadlines) {
  switch (phase) {
    case ConnectionPhase::kReceiving:
    case ConnectionPhase::kSending: return since + deadlines.request;
    case ConnectionPhase::kIdle: return since + deadlines.idle;
    case ConnectionPhase::kWaiting: return std::nullopt;
  }
  return std::nullopt;
}

ConnectionWatch::ConnectionWatch(ConnectionDeadlines deadlines, std::atomic<uint64_t>& cutCount)
    : deadlines_(deadlines), cutCount_(cutCount), thread_([this] { run(); }) {}

ConnectionWatch::~ConnectionWatch() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

WatchedConnection* ConnectionWatch::opened(int fd) {
  std::lock_guard<std::mutex> lock(mutex_);
  connections_.emplace_front();
  WatchedConnection& connection = connections_.front();
  connection.fd = fd;
  connection.since = std::chrono::steady_clock::now();
  connection.self = connections_.begin();
  return &connection;
}

void ConnectionWatch::enter(WatchedConnection* connection, ConnectionPhase phase) {
  if (connection == nullptr) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (phase == ConnectionPhase::kReceiving && connection->phase == ConnectionPhase::kReceiving) return;
  connection->phase = phase;
  connection->since = std::chrono::steady_clock::now();
}

void ConnectionWatch::closed(WatchedConnection* connection) {
  if (connection == nullptr) return;
  std::lock_guard<std::mutex> lock(mutex_);
  connections_.erase(connection->self);
}

void ConnectionWatch::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    wake_.wait_for(lock, kSweepInterval);
    const auto now = std::chrono::steady_clock::now();
    for (WatchedConnection& connection : connections_) {
      if (connection.cut) continue;
      const auto deadline = deadlineOf(connection.phase, connection.since, deadlines_);
      if (!deadline.has_value() || *deadline > now) continue;
      // The descriptor is still libmicrohttpd's (closed() comes before its
      // close, under this lock): shutting it down makes its next read see
      // the end, and libmicrohttpd closes the connection as for any client
      // that left.
      shutdown(connection.fd, SHUT_RDWR);
      connection.cut = true;
      cutCount_.fetch_add(1, std::memory_order_relaxed);
    }
  }
}

}  // namespace quorvin::service
