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
  if (!job.ping) {
    countVerification(*batcher.metrics, job.kind, outcome);
    countAttempt(*batcher.metrics, job.frontEnd, outcome.outcome);
  }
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

// The time a batch's own work takes once the store answers, and the answer's
// way back: kept free within the bound.
constexpr std::chrono::milliseconds kAnswerAllowance{250};

// answerLate answers 503 to the jobs of |batch| that could not be answered
// within the bound if the store made them wait |mayWait| more, and takes
// them out of the batch.
void answerLate(Batcher& batcher, std::vector<Job*>& batch, SteadyTime now,
                std::chrono::milliseconds mayWait) {
  std::vector<Job*> late;
  std::erase_if(batch, [&](Job* job) {
    const bool tooLate =
        now - job->queued + mayWait + kAnswerAllowance > batcher.settings.queueDeadline;
    if (tooLate) late.push_back(job);
    return tooLate;
  });
  if (late.empty()) return;
  {
    std::lock_guard lock(batcher.mutex);
    for (const Job* job : late)
      if (!job->ping) batcher.heldTokens.erase(job->request.token);
  }
  batcher.wake.notify_all();
  for (Job* job : late) finish(batcher, *job, kUnavailableOutcome);
}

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

    // Files a rotation put in place count before SIGHUP: a record resealed
    // under the new key must not read as damaged meanwhile.
    reloadKeysIfChanged(*batcher.secrets);
    const std::shared_ptr<const KeyHolder> key = currentKey(*batcher.secrets);
    const SteadyTime now = std::chrono::steady_clock::now();
    const bool connecting = !open && key != nullptr && now - lastAttempt >= kReconnectPause;
    answerLate(batcher, batch, now,
               batcher.settings.storeWait +
                   (connecting ? batcher.settings.connectWait : std::chrono::milliseconds(0)));
    if (connecting) {
      lastAttempt = now;
      std::string error;
      open = store::openStore(batcher.settings.storeLocation, store::StoreAccess::kChange,
                              &key->keys.current, store, error) &&
             store::setLockWait(store, batcher.settings.storeWait, error);
      if (!open) store = store::Store{};
      if (!open && !reportedDown) {
        std::fprintf(stderr, "quorvin serve: store unavailable: %s\n", error.c_str());
        reportedDown = true;
      } else if (open && reportedDown) {
        std::fprintf(stderr, "quorvin serve: store available again\n");
        reportedDown = false;
      }
    }
    if (connecting) answerLate(batcher, batch, std::chrono::steady_clock::now(), batcher.settings.storeWait);
    if (batch.empty()) continue;
    bool ok = open && key != nullptr;
    if (ok) {
      const SteadyTime start = std::chrono::steady_clock::now();
      ok = runBatch(store, key->ring(), batcher.settings.clock, batcher.settings.policy, batch,
                    &batcher.floors, &batcher.standIn, &batcher.metrics->throttledTokens);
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

bool runBatch(store::Store& store, const store::KeyRing& keys, const Clock& clock,
              const store::ThrottlePolicy& policy, const std::vector<Job*>& jobs,
              FloorMemory* floors, StandInThrottle* standIn, ThrottledTokens* throttled) {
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
                         request.window, request.confirmation, &job->origin},
                        0});
    verifications.push_back(job);
  }
  if (attempts.empty()) return true;
  if (floors != nullptr) {
    std::lock_guard lock(floors->mutex);
    for (store::BatchAttempt& attempt : attempts)
      if (const auto known = floors->floors.find(attempt.token); known != floors->floors.end())
        attempt.knownFloor = known->second;
  }
  std::vector<store::AttemptReport> reports;
  std::string error;
  if (store::verifyBatch(store, attempts, keys, clock, policy, reports, error) != StoreStatus::kOk ||
      reports.size() != verifications.size()) {
    // Nothing of the batch was stored: no verification in it passed.
    for (Job* job : verifications) job->outcome = {Outcome::kUnavailable, 0};
    return false;
  }
  for (std::size_t i = 0; i < verifications.size(); ++i)
    verifications[i]->outcome = outcomeOf(reports[i]);
  if (throttled != nullptr) {
    for (std::size_t i = 0; i < attempts.size(); ++i) {
      const store::AttemptReport& report = reports[i];
      // Only what a read row tells: an unknown id is no token, and a
      // damaged row's state is not believed.
      switch (report.result) {
        case AttemptResult::kAccepted:
        case AttemptResult::kConfirmed:
        case AttemptResult::kRejected:
        case AttemptResult::kRefused:
          noteThrottle(*throttled, attempts[i].token, report.refusedUntil);
          break;
        case AttemptResult::kDamaged:
        case AttemptResult::kUnknownToken:
        case AttemptResult::kExpired: break;
      }
    }
  }
  if (standIn != nullptr) {
    const int64_t now = readClock(clock);
    for (std::size_t i = 0; i < attempts.size(); ++i) {
      const store::AttemptReport& report = reports[i];
      if (report.result != AttemptResult::kUnknownToken &&
          report.reason != store::AttemptReason::kDisabled)
        continue;
      const store::BatchAttempt& attempt = attempts[i];
      const int64_t refused = standIn->attempt(
          policy, attempt.token,
          store::wrongPasscodeFingerprint(*keys.current, attempt.token, attempt.attempt.passcode,
                                          attempt.attempt.hashed),
          now);
      if (refused > 0) verifications[i]->outcome = {Outcome::kRefused, refused};
    }
  }
  if (floors != nullptr) {
    // Committed: what the rows now hold is the floor to hold them to.
    std::lock_guard lock(floors->mutex);
    for (std::size_t i = 0; i < attempts.size(); ++i) {
      const store::AttemptReport& report = reports[i];
      if (report.reason == store::AttemptReason::kRolledBack) {
        std::fprintf(stderr,
                     "quorvin serve: token %s: its row holds replay floor %lld, below the %lld "
                     "this service stored: an older copy written back, refused as damaged\n",
                     attempts[i].token.c_str(), static_cast<long long>(report.floor),
                     static_cast<long long>(attempts[i].knownFloor));
        continue;
      }
      if (report.floor > 0) {
        int64_t& known = floors->floors[attempts[i].token];
        known = std::max(known, report.floor);
      }
    }
  }
  return true;
}

void startBatcher(Batcher& batcher) {
  BatcherSettings& settings = batcher.settings;
  // Half of what the bound leaves after a connection attempt: the other half
  // is for the time a verification has waited in the queue.
  settings.storeWait = std::max(
      std::chrono::milliseconds(100),
      (settings.queueDeadline - settings.connectWait - kAnswerAllowance) / 2);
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
