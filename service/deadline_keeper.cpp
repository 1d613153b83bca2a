#include "service/deadline_keeper.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace quorvin::service {
namespace {

// What one wake-up reads of a lingering socket before it looks at the
// others, so that one fast sender cannot keep the thread to itself.
constexpr int kReadsPerWake = 16;
constexpr std::size_t kDiscardBytes = 16 * 1024;

void wakeThrough(int eventFd) {
  const uint64_t one = 1;
  (void)!write(eventFd, &one, sizeof one);
}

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

DeadlineKeeper::DeadlineKeeper(ConnectionDeadlines deadlines, LingerSettings linger,
                               std::atomic<uint64_t>& cutCount,
                               std::function<void(SteadyTime)> expire)
    : deadlines_(deadlines), linger_(linger), cutCount_(cutCount), expire_(std::move(expire)) {
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = wake_;
  if (epoll_ < 0 || wake_ < 0 || epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &event) != 0) {
    if (epoll_ >= 0) close(epoll_);
    if (wake_ >= 0) close(wake_);
    epoll_ = wake_ = -1;
    return;
  }
  thread_ = std::thread([this] { run(); });
}

DeadlineKeeper::~DeadlineKeeper() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  if (wake_ >= 0) wakeThrough(wake_);
  if (thread_.joinable()) thread_.join();
  for (const int fd : handedOver_) close(fd);
  if (epoll_ >= 0) close(epoll_);
  if (wake_ >= 0) close(wake_);
}

WatchedConnection* DeadlineKeeper::opened(int fd) {
  std::lock_guard lock(mutex_);
  connections_.emplace_front();
  WatchedConnection& connection = connections_.front();
  connection.fd = fd;
  connection.since = std::chrono::steady_clock::now();
  connection.self = connections_.begin();
  return &connection;
}

void DeadlineKeeper::enter(WatchedConnection* connection, ConnectionPhase phase) {
  if (connection == nullptr) return;
  std::lock_guard lock(mutex_);
  if (phase == ConnectionPhase::kReceiving && connection->phase == ConnectionPhase::kReceiving) return;
  connection->phase = phase;
  connection->since = std::chrono::steady_clock::now();
}

void DeadlineKeeper::closed(WatchedConnection* connection) {
  if (connection == nullptr) return;
  std::lock_guard lock(mutex_);
  connections_.erase(connection->self);
}

void DeadlineKeeper::linger(int fd) {
  {
    std::lock_guard lock(mutex_);
    if (!stopping_ && running() && lingeringCount_ < linger_.maxConnections) {
      handedOver_.push_back(fd);
      ++lingeringCount_;
      wakeThrough(wake_);
      return;
    }
  }
  // No room: closed at once, as if there were no lingering; the answer may
  // be lost, nothing leaks.
  close(fd);
}

void DeadlineKeeper::release(int fd) {
  epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
  close(fd);
  lingering_.erase(fd);
  std::lock_guard lock(mutex_);
  --lingeringCount_;
}

void DeadlineKeeper::drain(int fd) {
  char discard[kDiscardBytes];
  for (int i = 0; i < kReadsPerWake; ++i) {
    const ssize_t got = recv(fd, discard, sizeof discard, MSG_DONTWAIT);
    if (got > 0) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    // The client has closed (or reset) its side: it has read what it wanted.
    release(fd);
    return;
  }
}

void DeadlineKeeper::adoptLingering() {
  std::vector<int> handedOver;
  {
    std::lock_guard lock(mutex_);
    handedOver.swap(handedOver_);
  }
  const SteadyTime cutOff = std::chrono::steady_clock::now() + linger_.bound;
  for (const int fd : handedOver) {
    lingering_[fd] = cutOff;
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP;
    event.data.fd = fd;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) release(fd);
  }
}

void DeadlineKeeper::cutLate(SteadyTime now) {
  std::lock_guard lock(mutex_);
  for (WatchedConnection& connection : connections_) {
    if (connection.cut) continue;
    const auto deadline = deadlineOf(connection.phase, connection.since, deadlines_);
    if (!deadline.has_value() || *deadline > now) continue;
    // The descriptor is still libmicrohttpd's (closed() comes before its
    // close, under this lock): shutting it down makes its next read see the
    // end, and libmicrohttpd closes the connection as for any client that
    // left.
    shutdown(connection.fd, SHUT_RDWR);
    connection.cut = true;
    cutCount_.fetch_add(1, std::memory_order_relaxed);
  }
}

int DeadlineKeeper::millisecondsUntil(SteadyTime nextPeriod) const {
  SteadyTime next = nextPeriod;
  for (const auto& [fd, cutOff] : lingering_) next = std::min(next, cutOff);
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(next - std::chrono::steady_clock::now()).count();
  return static_cast<int>(std::max<int64_t>(left, 0));
}

void DeadlineKeeper::run() {
  // Named for top -H and profiles.
  pthread_setname_np(pthread_self(), "quorvin-keeper");
  epoll_event events[64];
  SteadyTime nextPeriod = std::chrono::steady_clock::now() + kKeeperPeriod;
  for (;;) {
    const int ready = epoll_wait(epoll_, events, 64, millisecondsUntil(nextPeriod));
    for (int i = 0; i < ready; ++i) {
      const int fd = events[i].data.fd;
      if (fd != wake_) {
        if (lingering_.contains(fd)) drain(fd);
        continue;
      }
      uint64_t count = 0;
      (void)!read(wake_, &count, sizeof count);
      {
        std::lock_guard lock(mutex_);
        if (stopping_) {
          for (const auto& [open, cutOff] : lingering_) close(open);
          lingering_.clear();
          return;
        }
      }
      adoptLingering();
    }
    const SteadyTime now = std::chrono::steady_clock::now();
    // Past the bound: the client is still sending, or silent and open.
    std::vector<int> late;
    for (const auto& [fd, cutOff] : lingering_)
      if (cutOff <= now) late.push_back(fd);
    for (const int fd : late) release(fd);
    if (now < nextPeriod) continue;
    cutLate(now);
    expire_(now);
    nextPeriod = now + kKeeperPeriod;
  }
}

}  // namespace quorvin::service
