#include "service/lingering_close.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace quorvin::service {
namespace {

// What one wake-up reads of a socket before it looks at the others, so that
// one fast sender cannot keep the thread to itself.
constexpr int kReadsPerWake = 16;
constexpr std::size_t kDiscardBytes = 16 * 1024;

}  // namespace

LingeringCloser::LingeringCloser(LingerSettings settings) : settings_(settings) {
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = wake_;
  if (epoll_ < 0 || wake_ < 0 || epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &event) != 0) {
    // Without its own thread every adopted socket is closed at once, as if
    // there were no lingering at all: answers may be lost, nothing leaks.
    if (epoll_ >= 0) close(epoll_);
    if (wake_ >= 0) close(wake_);
    epoll_ = wake_ = -1;
    return;
  }
  thread_ = std::thread([this] { run(); });
}

LingeringCloser::~LingeringCloser() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  if (wake_ >= 0) {
    const uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
  for (const int fd : adopted_) close(fd);
  if (epoll_ >= 0) close(epoll_);
  if (wake_ >= 0) close(wake_);
}

void LingeringCloser::adopt(int fd) {
  {
    std::lock_guard lock(mutex_);
    if (!stopping_ && wake_ >= 0 && count_ < settings_.maxConnections) {
      adopted_.push_back(fd);
      ++count_;
      const uint64_t one = 1;
      (void)!write(wake_, &one, sizeof one);
      return;
    }
  }
  close(fd);
}

void LingeringCloser::release(int fd) {
  epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
  close(fd);
  lingering_.erase(fd);
  std::lock_guard lock(mutex_);
  --count_;
}

int LingeringCloser::millisecondsToNextDeadline() const {
  if (lingering_.empty()) return -1;
  const auto earliest = std::min_element(
      lingering_.begin(), lingering_.end(),
      [](const auto& a, const auto& b) { return a.second < b.second; });
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(earliest->second - Clock::now()).count();
  return static_cast<int>(std::max<int64_t>(left, 0));
}

void LingeringCloser::drain(int fd) {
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

void LingeringCloser::run() {
  epoll_event events[64];
  for (;;) {
    const int ready = epoll_wait(epoll_, events, 64, millisecondsToNextDeadline());
    for (int i = 0; i < ready; ++i) {
      const int fd = events[i].data.fd;
      if (fd != wake_) {
        if (lingering_.contains(fd)) drain(fd);
        continue;
      }
      uint64_t count = 0;
      (void)!read(wake_, &count, sizeof count);
      std::vector<int> adopted;
      {
        std::lock_guard lock(mutex_);
        if (stopping_) {
          for (const auto& [open, deadline] : lingering_) close(open);
          lingering_.clear();
          return;
        }
        adopted.swap(adopted_);
      }
      const Clock::time_point deadline = Clock::now() + settings_.bound;
      for (const int adoptedFd : adopted) {
        lingering_[adoptedFd] = deadline;
        epoll_event event{};
        event.events = EPOLLIN | EPOLLRDHUP;
        event.data.fd = adoptedFd;
        if (epoll_ctl(epoll_, EPOLL_CTL_ADD, adoptedFd, &event) != 0) release(adoptedFd);
      }
    }
    // Past the bound: the client is still sending, or silent and open.
    const Clock::time_point now = Clock::now();
    std::vector<int> expired;
    for (const auto& [fd, deadline] : lingering_)
      if (deadline <= now) expired.push_back(fd);
    for (const int fd : expired) release(fd);
  }
}

}  // namespace quorvin::service
