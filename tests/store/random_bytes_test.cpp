// The kernel's random source through store::randomBytes: a read that signals
// interrupt comes back short or fails with EINTR, and a true result must still
// mean that every byte asked for was drawn.
#include <pthread.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "store/random_bytes.h"

namespace quorvin::test {
namespace {

void ignoreSignal(int) {}

TEST(RandomBytes, FillsALargeBufferWholeWhileSignalsInterruptTheReads) {
  // A handler without SA_RESTART, so the kernel cuts the reads short: a fill
  // of 32 MiB is interrupted on nearly every attempt.
  struct sigaction interrupting{};
  interrupting.sa_handler = ignoreSignal;
  sigemptyset(&interrupting.sa_mask);
  struct sigaction saved{};
  ASSERT_EQ(sigaction(SIGUSR1, &interrupting, &saved), 0);

  const pthread_t reader = pthread_self();
  std::atomic<bool> done{false};
  std::thread interrupter([&] {
    while (!done.load()) {
      pthread_kill(reader, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });

  // A page left as it was (zero) means bytes were never drawn; 4096 random
  // bytes are all zero with a chance of 2^-32768.
  constexpr std::size_t kPage = 4096;
  std::vector<uint8_t> buffer(32u << 20);
  std::size_t unfilledPages = 0;
  bool filled = true;
  for (int round = 0; round < 4 && filled && unfilledPages == 0; ++round) {
    std::fill(buffer.begin(), buffer.end(), uint8_t{0});
    filled = store::randomBytes(buffer.data(), buffer.size());
    for (std::size_t at = 0; at < buffer.size(); at += kPage) {
      const auto page = buffer.begin() + static_cast<std::ptrdiff_t>(at);
      if (std::all_of(page, page + kPage, [](uint8_t b) { return b == 0; })) ++unfilledPages;
    }
  }

  done.store(true);
  interrupter.join();
  sigaction(SIGUSR1, &saved, nullptr);
  EXPECT_TRUE(filled);
  EXPECT_EQ(unfilledPages, 0u);
}

}  // namespace
}  // namespace quorvin::test
