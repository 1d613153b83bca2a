// Resolve the attempts: which rows a batch locks, and in which order. Rows
// are locked in token-id order whatever order the attempts came in, so two
// processes verifying overlapping batches queue instead of deadlocking.
#include <algorithm>
#include <numeric>

#include "store/verify_steps.h"

namespace quorvin::store {

bool resolveAttempts(const std::vector<BatchAttempt>& attempts, std::vector<std::size_t>& order,
                     std::string& error) {
  order.resize(attempts.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return attempts[a].token < attempts[b].token; });
  for (std::size_t i = 1; i < order.size(); ++i) {
    if (attempts[order[i - 1]].token == attempts[order[i]].token) {
      error = "a batch names the token " + attempts[order[i]].token + " twice";
      return false;
    }
  }
  return true;
}

}  // namespace quorvin::store
