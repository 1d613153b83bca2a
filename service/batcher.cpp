#include "service/batcher.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>

#include "store/verification.h"

namespace quorvin::service {
namespace {

using store::AttemptResult;
using store::StoreStatus;

VerifyOutcome outcomeOf(const store::AttemptReport& report) {
  switch (report.result) {
    case AttemptResult::kAccepted: return {Outcome::kAccepted, 0};
    case AttemptResult::kRejected: return {Outcome::kRejected, 0};
    case AttemptResult::kRefused: return {Outcome::kRefused, report.secondsRefused};
    case AttemptResult::kDamaged: return {Outcome::kDamaged, 0};
    case AttemptResult::kUnknownToken: return {Outcome::kUnknown, 0};
    case AttemptResult::kConfirmed: return {Outcome::kConfirmed, 0};
    case AttemptResult::kExpired: return {Outcome::kExpired, 0};
  }
  return {Outcome::kUnavailable, 0};
}

constexpr VerifyOutcome kUnavailableOutcome{Outcome::kUnavailable, 0};

// finish gives |job| its outcome, counts it when it is a verification, and
// hands it back: the last the batcher does with any job.
void finish(Batcher& batcher, Job& job, VerifyOutcome outcome) {
  job.outcome = outcome;
  if (!job.ping) countVerification(*batcher.metrics, job.kind, outcome);
  job.done(job, job.context);
}


bool runnable(const Batcher& batcher) {
  return std::any_of(batcher.queue.begin(), batcher.queue.end(), [&](const Job* job) {
    return job->ping || batcher.heldTokens.count(job->request.token) == 0;
  });
}

// How soon a worker whose store went away tries to connect again; until then
// its verifications are answered unavailable at once.
constexpr std::chrono::milliseconds kReconnectPause{250};

void workerLoop(Batcher& batcher) {
  // Named for top -H and profiles.
  pthread_setname_np(pthread_self(), "quorvin-store");
  store::Store store{};
  bool open = false;
  bool reportedDown = false;
  SteadyTime lastAttempt{};
  std::vector<Job*> batch;
  for (;;) {
    {
      std::unique_lock lock(batcher.mutex);
      batcher.wake.wait(lock, [&] {
        return (batcher.stopping && batcher.queue.empty()) || runnable(batcher);
      });
      if (batcher.queue.empty()) break;  // stopping, nothing left
      takeBatch(batcher, batch);
    }

    const std::shared_ptr<const KeyHolder> key = currentKey(*batcher.secrets);
    const SteadyTime now = std::chrono::steady_clock::now();
    if (!open && key != nullptr && now - lastAttempt >= kReconnectPause) {
      lastAttempt = now;
      std::string error;
      open = store::openStore(batcher.settings.storeLocation, store::StoreAccess::kChange,
                              &key->key, store, error);
      if (!open && !reportedDown) {
        std::fprintf(stderr, "quorvin serve: store unavailable: %s\n", error.c_str());
        reportedDown = true;
      } else if (open && reportedDown) {
        std::fprintf(stderr, "quorvin serve: store available again\n");
        reportedDown = false;
      }
    }
    bool ok = open && key != nullptr;
    if (ok) {
      const SteadyTime start = std::chrono::steady_clock::now();
      ok = runBatch(store, key->key, batcher.settings.clock, batcher.settings.policy, batch);
      observeSeconds(batcher.metrics->transactionSeconds,
                     std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
                         .count());
      // Health checks ride along in a batch; only verifications count.
      const auto verifications = static_cast<std::size_t>(
          std::count_if(batch.begin(), batch.end(), [](const Job* job) { return !job->ping; }));
      if (verifications > 0) observeBatch(*batcher.metrics, verifications);
      if (!ok) {
        batcher.metrics->storeFailures.fetch_add(1, std::memory_order_relaxed);
        store::closeStore(store);
        store = store::Store{};
        open = false;
      }
    }
    {
      std::lock_guard lock(batcher.mutex);
      for (const Job* job : batch)
        if (!job->ping) batcher.heldTokens.erase(job->request.token);
    }
    batcher.wake.notify_all();
    for (Job* job : batch) finish(batcher, *job, ok ? job->outcome : kUnavailableOutcome);
  }
  store::closeStore(store);
}

}  // namespace

void takeBatch(Batcher& batcher, std::vector<Job*>& batch) {
  batch.clear();
  std::unordered_set<std::string> inBatch;
  for (auto it = batcher.queue.begin();
       it != batcher.queue.end() && batch.size() < batcher.settings.largestBatch;) {
    Job* job = *it;
    const std::string& token = job->request.token;
    if (!job->ping && (batcher.heldTokens.count(token) != 0 || inBatch.count(token) != 0)) {
      ++it;
      continue;
    }
    if (!job->ping) inBatch.insert(token);
    batch.push_back(job);
    it = batcher.queue.erase(it);
  }
  for (const std::string& token : inBatch) batcher.heldTokens.insert(token);
}

bool runBatch(store::Store& store, const RecordKey& key, const Clock& clock,
              const store::ThrottlePolicy& policy, const std::vector<Job*>& jobs) {
  std::vector<store::BatchAttempt> attempts;
  std::vector<Job*> verifications;
  for (Job* job : jobs) {
    if (job->ping) {
      int version = 0;
      std::string error;
      const bool answered = store::schemaVersion(store, version, error);
      job->outcome = {answered ? Outcome::kAccepted : Outcome::kUnavailable, 0};
      if (!answered) return false;
      continue;
    }
    VerifyRequest& request = job->request;
    attempts.push_back({request.token,
                        {job->kind, store::attemptPasscode(request.passcode), request.hashed,
                         request.window, request.confirmation}});
    verifications.push_back(job);
  }
  if (attempts.empty()) return true;
  std::vector<store::AttemptReport> reports;
  std::string error;
  if (store::verifyBatch(store, attempts, key, clock, policy, reports, error) != StoreStatus::kOk ||
      reports.size() != verifications.size()) {
    // Nothing of the batch was stored: no verification in it passed.
    for (Job* job : verifications) job->outcome = {Outcome::kUnavailable, 0};
    return false;
  }
  for (std::size_t i = 0; i < verifications.size(); ++i)
    verifications[i]->outcome = outcomeOf(reports[i]);
  return true;
}

void startBatcher(Batcher& batcher) {
  for (int i = 0; i < batcher.settings.connections; ++i)
    batcher.workers.emplace_back(workerLoop, std::ref(batcher));
}

void submitJob(Batcher& batcher, Job& job) {
  job.queued = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(batcher.mutex);
    if (!batcher.stopping && batcher.queue.size() < batcher.settings.longestQueue) {
      batcher.queue.push_back(&job);
      batcher.wake.notify_all();
      return;
    }
  }
  finish(batcher, job, kUnavailableOutcome);
}

void expireQueued(Batcher& batcher, SteadyTime now) {
  std::vector<Job*> expired;
  {
    std::lock_guard lock(batcher.mutex);
    const SteadyTime limit = now - batcher.settings.queueDeadline;
    for (auto it = batcher.queue.begin(); it != batcher.queue.end();) {
      if ((*it)->queued < limit) {
        expired.push_back(*it);
        it = batcher.queue.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (Job* job : expired) finish(batcher, *job, kUnavailableOutcome);
}

void stopBatcher(Batcher& batcher) {
  {
    std::lock_guard lock(batcher.mutex);
    batcher.stopping = true;
  }
  batcher.wake.notify_all();
  for (std::thread& worker : batcher.workers) worker.join();
  batcher.workers.clear();
}

}  // namespace quorvin::service
