// The deadline keeper on its own, over socket pairs: each phase's deadline
// cuts a connection that overstays it, the wait for the store is left to the
// store's expiry (which it runs every period), and a lingering socket is
// read until its client closes or the linger bound passes.
#include "service/deadline_keeper.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace quorvin::service {
namespace {

using namespace std::chrono_literals;

struct SocketPair {
  SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0); }
  ~SocketPair() {
    for (const int fd : fds)
      if (fd >= 0) close(fd);
  }
  int fds[2] = {-1, -1};  // the service's end, the client's
};

// endSeen waits up to |limit| for the client's end to read the end of the
// stream (or a reset).
bool endSeen(int clientFd, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    pollfd waiting{clientFd, POLLIN, 0};
    if (poll(&waiting, 1, 50) <= 0) continue;
    char byte;
    if (recv(clientFd, &byte, 1, MSG_DONTWAIT) <= 0) return true;
  }
  return false;
}

constexpr ConnectionDeadlines kShort{300ms, 600ms};

TEST(DeadlineKeeper, EachPhaseIsCutAtItsDeadlineButTheWaitForTheStore) {
  struct Case {
    ConnectionPhase phase;
    bool cut;
  };
  const Case cases[] = {{ConnectionPhase::kReceiving, true},
                        {ConnectionPhase::kIdle, true},
                        {ConnectionPhase::kSending, true},
                        {ConnectionPhase::kWaiting, false}};
  std::atomic<uint64_t> cuts{0};
  std::atomic<int> expiries{0};
  DeadlineKeeper keeper(kShort, LingerSettings{}, cuts,
                        [&](DeadlineKeeper::SteadyTime) { ++expiries; });
  ASSERT_TRUE(keeper.running());
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.phase));
    SocketPair pair;
    WatchedConnection* watched = keeper.opened(pair.fds[0]);
    keeper.enter(watched, c.phase);
    EXPECT_EQ(endSeen(pair.fds[1], 3s), c.cut);
    keeper.closed(watched);
  }
  EXPECT_EQ(cuts.load(), 3u);
  // The store's answer bound is kept by its expiry, run every period.
  EXPECT_GE(expiries.load(), 4);
}

// A request is timed from the start of its line, the first from the
// connection's start: entering the phase again while in it (as each request
// line of a pipelining or trickling client does) does not move it.
TEST(DeadlineKeeper, ReceivingAgainDoesNotMoveTheDeadline) {
  std::atomic<uint64_t> cuts{0};
  DeadlineKeeper keeper(kShort, LingerSettings{}, cuts, [](DeadlineKeeper::SteadyTime) {});
  SocketPair pair;
  WatchedConnection* watched = keeper.opened(pair.fds[0]);
  bool cut = false;
  for (int i = 0; i < 30 && !cut; ++i) {
    keeper.enter(watched, ConnectionPhase::kReceiving);
    cut = endSeen(pair.fds[1], 100ms);
  }
  EXPECT_TRUE(cut);
  keeper.closed(watched);
}

TEST(DeadlineKeeper, ALingeringSocketIsReadUntilItsClientClosesOrTheBoundPasses) {
  std::atomic<uint64_t> cuts{0};
  DeadlineKeeper keeper(kShort, LingerSettings{400ms, 4}, cuts, [](DeadlineKeeper::SteadyTime) {});
  // The client that goes on sending is read, then cut at the bound.
  SocketPair sending;
  keeper.linger(std::exchange(sending.fds[0], -1));
  const char body[4096] = {};
  for (int i = 0; i < 8; ++i) ASSERT_EQ(send(sending.fds[1], body, sizeof body, 0), 4096);
  EXPECT_TRUE(endSeen(sending.fds[1], 3s));
  // The client that closes first is released then: the keeper's end sees it.
  SocketPair closing;
  keeper.linger(std::exchange(closing.fds[0], -1));
  shutdown(closing.fds[1], SHUT_WR);
  EXPECT_TRUE(endSeen(closing.fds[1], 3s));
  EXPECT_EQ(cuts.load(), 0u) << "lingering is no deadline cut";
}

}  // namespace
}  // namespace quorvin::service
