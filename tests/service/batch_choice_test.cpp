// The batcher's choice of a batch, on its own: from the queue, the tokens
// other workers hold and the batch limit to the batch and what stays queued.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "service/batcher.h"

namespace quorvin::service {
namespace {

struct Case {
  const char* name;
  std::vector<std::string> queue;  // token ids, oldest first; "ping" a health check, "+" after
                                   // an id: the job carries a PIN
  std::vector<std::string> held;   // tokens in another worker's batch
  std::size_t limit;
  std::vector<std::string> batch;  // what the batch takes, in order
  std::vector<std::string> rest;   // what stays queued, in order
};

template <typename Jobs>
std::vector<std::string> tokensOf(const Jobs& jobs) {
  std::vector<std::string> tokens;
  for (const OwnedJob& job : jobs) tokens.push_back(job->ping ? "ping" : job->request.token);
  return tokens;
}

TEST(BatchChoice, OnePerTokenNoneHeldUpToTheLimit) {
  // clang-format off
  const std::vector<Case> cases{
      {"empty queue", {}, {}, 256, {}, {}},
      {"distinct tokens", {"a", "b", "c"}, {}, 256, {"a", "b", "c"}, {}},
      {"a token twice waits for the next batch", {"a", "b", "a", "c"}, {}, 256, {"a", "b", "c"}, {"a"}},
      {"held by another worker", {"a", "b", "c"}, {"b"}, 256, {"a", "c"}, {"b"}},
      {"every token held", {"a", "a"}, {"a"}, 256, {}, {"a", "a"}},
      {"the limit", {"a", "b", "c", "d"}, {}, 2, {"a", "b"}, {"c", "d"}},
      {"skipped ones do not count toward the limit", {"a", "a", "b", "c"}, {}, 2, {"a", "b"}, {"a", "c"}},
      {"health checks go whatever the tokens", {"ping", "a", "ping"}, {"a"}, 256, {"ping", "ping"}, {"a"}},
      {"health checks count toward the limit", {"ping", "a", "b"}, {}, 2, {"ping", "a"}, {"b"}},
      {"PINs beyond their limit wait; others go", {"a+", "b+", "c+", "d", "e+"}, {}, 256, {"a", "b", "d"}, {"c", "e"}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Batcher batcher;
    batcher.settings.largestBatch = c.limit;
    batcher.settings.largestPinBatch = 2;
    for (const std::string& queued : c.queue) {
      auto job = std::make_unique<Job>();
      job->ping = queued == "ping";
      const bool pin = queued.back() == '+';
      if (!job->ping) job->request.token = queued.substr(0, queued.size() - (pin ? 1 : 0));
      if (pin) job->request.pin = "2468";
      batcher.queue.push_back(std::move(job));
    }
    for (const std::string& token : c.held) batcher.heldTokens.insert(token);
    std::vector<OwnedJob> batch;
    takeBatch(batcher, batch);
    EXPECT_EQ(tokensOf(batch), c.batch);
    EXPECT_EQ(tokensOf(batcher.queue), c.rest);
    // The batch's tokens are held now, beside those held before.
    for (const OwnedJob& job : batch) {
      if (!job->ping) {
        EXPECT_EQ(batcher.heldTokens.count(job->request.token), 1u);
      }
    }
    batcher.queue.clear();  // the jobs go with this case, unanswered
  }
}

}  // namespace
}  // namespace quorvin::service
