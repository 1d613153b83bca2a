#include "service/batcher.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "service/pin_hash_pool.h"
#include "service/result_kinds.h"
#include "store/day_confirmation.h"
#include "store/verification.h"

namespace quorvin::service {
namespace {

using store::AttemptResult;
using store::StoreStatus;

VerifyOutcome outcomeOf(const store::AttemptReport& report) {
  VerifyOutcome outcome{outcomeOfStored(report.result), 0};
  if (outcome.outcome == Outcome::kRefused) outcome.retryAfter = report.secondsRefused;
  if (outcome.outcome == Outcome::kNextPasscode) outcome.state = report.nextState;
  if (outcome.outcome == Outcome::kAccepted) outcome.token = report.token;
  outcome.backupCode = report.reason == store::AttemptReason::kBackupCode;
  return outcome;
}

// Not constexpr: an outcome holds a string (the next-passcode state).
const VerifyOutcome kUnavailableOutcome{Outcome::kUnavailable, 0};

// An answer on its way to its caller: what of the job the count and the
// delivery need, so that the job itself may be freed, or still be at the
// store, meanwhile.
struct Reply {
  void (*deliver)(void* context, const VerifyOutcome& outcome);
  void* context;
  bool ping;
  ExportKind kind;
  FrontEnd frontEnd;
  VerifyOutcome outcome;
};

// claim marks |job| answered with |outcome| and adds its reply to |replies|,
// unless it was answered before. The caller holds |batcher.mutex| or is the
// job's only holder.
void claim(Job& job, const VerifyOutcome& outcome, std::vector<Reply>& replies) {
  if (std::exchange(job.answered, true)) return;
  replies.push_back(Reply{job.deliver, job.context, job.ping, job.kind, job.frontEnd, outcome});
}

// answerJobs is where every verification ends: counted when it is one, its
// outcome handed back. Called without |batcher.mutex|.
void answerJobs(Batcher& batcher, std::vector<Reply>& replies) {
  for (Reply& reply : replies) {
    if (!reply.ping) {
      countVerification(*batcher.metrics, reply.kind, reply.outcome);
      countAttempt(*batcher.metrics, reply.frontEnd, reply.outcome.outcome);
    }
    reply.deliver(reply.context, reply.outcome);
  }
  if (!replies.empty() && batcher.delivered != nullptr) batcher.delivered(batcher.deliveredContext);
  replies.clear();
}

// answerNow answers |job|, which nobody else holds, and frees it.
void answerNow(Batcher& batcher, OwnedJob job, const VerifyOutcome& outcome) {
  std::vector<Reply> replies;
  claim(*job, outcome, replies);
  wipeRequest(job->request);
  job.reset();
  answerJobs(batcher, replies);
}

bool runnable(const Batcher& batcher) {
  return std::any_of(batcher.queue.begin(), batcher.queue.end(), [&](const OwnedJob& job) {
    return job->ping || batcher.heldTokens.count(job->request.token) == 0;
  });
}

// How soon a worker whose store went away tries to connect again; until then
// its verifications are answered unavailable at once.
constexpr std::chrono::milliseconds kReconnectPause{250};

// The time a batch's own work takes once the store answers, and the answer's
// way back: kept free within the bound.
constexpr std::chrono::milliseconds kAnswerAllowance{250};

// A worker's batch: its jobs, which it shares with expireQueued through
// Batcher::atStore, and those of them still to run.
struct TakenBatch {
  HeldBatch held;
  std::vector<Job*> running;
};

void takeOver(Batcher& batcher, TakenBatch& taken) {
  taken.running.clear();
  for (const OwnedJob& job : taken.held.jobs) taken.running.push_back(job.get());
  std::lock_guard lock(batcher.mutex);
  batcher.atStore.push_back(&taken.held);
}

// answerLate answers 503 to the jobs of |taken| that could not be answered
// within the bound if the store made them wait |mayWait| more, and takes
// them out of the batch, with those that expireQueued answered already: a
// batch that runs (again) stores nothing for a verification answered 503.
// Their tokens are free again for other batches.
void answerLate(Batcher& batcher, TakenBatch& taken, SteadyTime now,
                std::chrono::milliseconds mayWait) {
  std::vector<Reply> late;
  std::size_t takenOut = 0;
  {
    std::lock_guard lock(batcher.mutex);
    takenOut = std::erase_if(taken.running, [&](Job* job) {
      const bool tooLate =
          now - job->queued + mayWait + kAnswerAllowance > batcher.settings.queueDeadline;
      if (!tooLate && !job->answered) return false;
      if (!job->ping) batcher.heldTokens.erase(job->request.token);
      claim(*job, kUnavailableOutcome, late);
      return true;
    });
  }
  if (takenOut == 0) return;
  batcher.wake.notify_all();
  answerJobs(batcher, late);
}

// answerBatch ends |taken|: its tokens are free again, each job that
// expireQueued has not answered meanwhile gets its outcome (or 503 when the
// batch failed), and the jobs are freed.
void answerBatch(Batcher& batcher, TakenBatch& taken, bool ok) {
  std::vector<Reply> replies;
  {
    std::lock_guard lock(batcher.mutex);
    for (Job* job : taken.running) {
      if (!job->ping) batcher.heldTokens.erase(job->request.token);
      claim(*job, ok ? job->outcome : kUnavailableOutcome, replies);
    }
    std::erase(batcher.atStore, &taken.held);
    taken.held.reported = false;
  }
  batcher.wake.notify_all();
  answerJobs(batcher, replies);
  for (OwnedJob& job : taken.held.jobs) wipeRequest(job->request);
  taken.held.jobs.clear();
  taken.running.clear();
}

int64_t ticksOf(SteadyTime time) { return time.time_since_epoch().count(); }

// One worker's connection to the store.
struct WorkerStore {
  store::Store store{};
  bool open = false;
  bool good = false;  // counted in metrics->storeConnectionsGood
  bool reportedDown = false;
  SteadyTime lastAttempt{};
};

void setGood(Batcher& batcher, WorkerStore& worker, bool good) {
  if (worker.good == good) return;
  worker.good = good;
  batcher.metrics->storeConnectionsGood.fetch_add(good ? 1 : -1);
}

void recordSuccess(Batcher& batcher, WorkerStore& worker) {
  setGood(batcher, worker, true);
  batcher.lastSuccess.store(ticksOf(std::chrono::steady_clock::now()));
}

// mayConnect: a worker whose attempt to connect failed waits kReconnectPause
// before the next, unless another worker has connected since (the server is
// back).
bool mayConnect(const Batcher& batcher, const WorkerStore& worker, SteadyTime now) {
  return now - worker.lastAttempt >= kReconnectPause ||
         batcher.lastConnect.load() > ticksOf(worker.lastAttempt);
}

void connect(Batcher& batcher, WorkerStore& worker, const KeyHolder& key, SteadyTime now) {
  worker.lastAttempt = now;
  std::string error;
  worker.open = store::openStore(batcher.settings.storeLocation, store::StoreAccess::kChange,
                                 &key.keys.current, worker.store, error,
                                 batcher.settings.storeOptions) &&
                store::setLockWait(worker.store, batcher.settings.storeWait, error);
  if (!worker.open) {
    worker.store = store::Store{};
    setGood(batcher, worker, false);
  } else {
    batcher.lastConnect.store(ticksOf(now));
    recordSuccess(batcher, worker);
  }
  if (!worker.open && !worker.reportedDown) {
    std::fprintf(stderr, "quorvin serve: store unavailable: %s\n", error.c_str());
    worker.reportedDown = true;
  } else if (worker.open && worker.reportedDown) {
    std::fprintf(stderr, "quorvin serve: store available again\n");
    worker.reportedDown = false;
  }
}

// drop closes a connection that failed a batch. Returns true when the batch
// may run again on a new one: the connection was lost before its COMMIT was
// sent, so the server rolled back everything of it.
bool drop(Batcher& batcher, WorkerStore& worker) {
  batcher.metrics->storeFailures.fetch_add(1, std::memory_order_relaxed);
  const bool lost = worker.store.connection.lost;
  const bool commitUnknown = worker.store.connection.commitUnknown;
  if (commitUnknown) {
    batcher.metrics->commitsUnknown.fetch_add(1, std::memory_order_relaxed);
    std::fprintf(stderr,
                 "quorvin serve: the store's connection was lost during a commit: its "
                 "verifications are answered 503, and each token's next attempt reads what the "
                 "store kept\n");
  }
  store::closeStore(worker.store);
  worker.store = store::Store{};
  worker.open = false;
  // The pause is for a server that refused a connection; one that worked
  // until now is tried again by the next batch at once, so the retry a 503
  // invites is answered from the store.
  worker.lastAttempt = SteadyTime{};
  setGood(batcher, worker, false);
  return lost && !commitUnknown;
}

void workerLoop(Batcher& batcher) {
  // Named for top -H and profiles.
  pthread_setname_np(pthread_self(), "quorvin-store");
  WorkerStore worker;
  TakenBatch taken;
  for (;;) {
    {
      std::unique_lock lock(batcher.mutex);
      batcher.wake.wait(lock, [&] {
        return (batcher.stopping && batcher.queue.empty()) || runnable(batcher);
      });
      if (batcher.queue.empty()) break;  // stopping, nothing left
      takeBatch(batcher, taken.held.jobs);
    }
    takeOver(batcher, taken);

    // Files a rotation put in place count before SIGHUP: a record resealed
    // under the new key must not read as damaged meanwhile. A held-back
    // ring is checked against the rows on the worker's connection.
    const auto batchTokens = [&taken] {
      std::vector<std::string> tokens;
      for (const Job* job : taken.running) tokens.push_back(job->request.token);
      return tokens;
    };
    reloadKeysIfChanged(*batcher.secrets, worker.open ? &worker.store : nullptr, batchTokens);
    const std::shared_ptr<const KeyHolder> key = currentKey(*batcher.secrets);
    bool ok = false;
    std::string storeError;
    // A connection found lost before anything of the batch was committed (a
    // restarted server, a failover) costs no answer: the batch runs again,
    // once, on a new connection, which the answer bound allows for.
    for (bool again = false;; again = true) {
      const SteadyTime now = std::chrono::steady_clock::now();
      const bool connecting =
          !worker.open && key != nullptr && (again || mayConnect(batcher, worker, now));
      answerLate(batcher, taken, now,
                 batcher.settings.storeWait +
                     (connecting ? batcher.settings.connectWait : std::chrono::milliseconds(0)));
      if (connecting) {
        connect(batcher, worker, *key, now);
        answerLate(batcher, taken, std::chrono::steady_clock::now(), batcher.settings.storeWait);
        // A held-back ring is checked on this batch's rows too, now that the
        // worker has a connection to read them on: with several workers,
        // the batch that could lift (or explain) the hold may be the first
        // of a worker that had none.
        if (worker.open) checkHeldKeys(*batcher.secrets, worker.store, batchTokens());
      }
      if (taken.running.empty() || !worker.open || key == nullptr) break;
      const SteadyTime start = std::chrono::steady_clock::now();
      ok = runBatch(worker.store, key->ring(), batcher.settings.clock, batcher.settings.policy,
                    taken.running, &batcher.floors, &batcher.standIn,
                    &batcher.metrics->throttledTokens, batcher.daySearches,
                    &batcher.eventFolding, &storeError);
      observeSeconds(batcher.metrics->transactionSeconds,
                     std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
                         .count());
      // Health checks ride along in a batch; only verifications count.
      const auto verifications = static_cast<std::size_t>(std::count_if(
          taken.running.begin(), taken.running.end(), [](const Job* job) { return !job->ping; }));
      if (verifications > 0) observeBatch(*batcher.metrics, verifications);
      if (ok) {
        recordSuccess(batcher, worker);
        break;
      }
      if (!drop(batcher, worker) || again) break;
    }
    // Only a failure that its verifications are answered 503 for; one the
    // batch ran again past costs no answer.
    if (!ok && !storeError.empty())
      noteStoreFault(batcher.storeFaults, storeError, std::chrono::steady_clock::now());
    answerBatch(batcher, taken, ok);
  }
  setGood(batcher, worker, false);
  store::closeStore(worker.store);
}

// typedOrPasscode gives the text an Attempt carries: a typed one as it came,
// for the store to split; a passcode alone as attemptPasscode reads it.
const char* typedOrPasscode(VerifyRequest& request) {
  if (!request.typed) return store::attemptPasscode(request.passcode);
  return request.passcode.find('\0') != std::string::npos ? "" : request.passcode.c_str();
}

}  // namespace

void takeBatch(Batcher& batcher, std::vector<OwnedJob>& batch) {
  batch.clear();
  std::unordered_set<std::string> inBatch;
  std::size_t hashing = 0;
  for (auto it = batcher.queue.begin();
       it != batcher.queue.end() && batch.size() < batcher.settings.largestBatch;) {
    const Job* job = it->get();
    const std::string& token = job->request.token;
    // A PIN the pool has judged costs the worker nothing.
    const bool hashes = wantsPinHash(*job) && !job->pinCheck.decided;
    if (!job->ping && (batcher.heldTokens.count(token) != 0 || inBatch.count(token) != 0 ||
                       (hashes && hashing == batcher.settings.largestPinBatch))) {
      ++it;
      continue;
    }
    if (hashes) ++hashing;
    if (!job->ping) inBatch.insert(token);
    batch.push_back(std::move(*it));
    it = batcher.queue.erase(it);
  }
  for (const std::string& token : inBatch) batcher.heldTokens.insert(token);
}

bool runBatch(store::Store& store, const store::KeyRing& keys, const Clock& clock,
              const store::ThrottlePolicy& policy, const std::vector<Job*>& jobs,
              FloorMemory* floors, StandInThrottle* standIn, ThrottledTokens* throttled,
              store::DaySearches* searches, store::EventFolding* folding,
              std::string* storeError) {
  std::vector<store::BatchAttempt> attempts;
  std::vector<Job*> verifications;
  std::vector<Job*> acrossTheDay;
  for (Job* job : jobs) {
    if (job->ping) {
      int version = 0;
      std::string error;
      const bool answered = store::schemaVersion(store, version, error);
      job->outcome = {answered ? Outcome::kAccepted : Outcome::kUnavailable, 0};
      if (!answered) {
        if (storeError != nullptr) *storeError = error;
        return false;
      }
      continue;
    }
    VerifyRequest& request = job->request;
    if (request.confirmation && !request.next.empty()) {
      acrossTheDay.push_back(job);
      continue;
    }
    store::Attempt attempt{job->kind,           typedOrPasscode(request),
                           request.hashed,      request.window,
                           request.confirmation, request.pin.c_str(),
                           job->pinRequired};
    attempt.typed = request.typed;
    attempt.hotpLookAhead = job->hotpLookAhead;
    attempt.origin = &job->origin;
    attempt.pinChecked = &job->pinCheck;
    // Every login the service verifies may go on to the next passcode, and
    // so may a confirmation from a phone whose clock is far off.
    attempt.offerNextPasscode = job->kind == ExportKind::kLogin;
    attempt.state = request.state ? request.state->c_str() : nullptr;
    attempts.push_back({request.token, attempt, 0, 0, request.forUser});
    verifications.push_back(job);
  }
  // A confirmation with two passcodes is a transaction of its own on its
  // token's row (store/day_confirmation.h), before the batch's.
  for (Job* job : acrossTheDay) {
    VerifyRequest& request = job->request;
    store::KnownRow known;
    if (floors != nullptr) {
      std::lock_guard lock(floors->mutex);
      if (const auto found = floors->floors.find(request.token); found != floors->floors.end())
        known = found->second;
    }
    store::AttemptReport report;
    std::string error;
    const StoreStatus status = store::confirmAcrossTheDay(
        store, request.token, store::attemptPasscode(request.passcode),
        store::attemptPasscode(request.next), keys, clock, policy, known, &job->origin, report,
        error);
    if (status != StoreStatus::kOk && status != StoreStatus::kNotFound) {
      for (Job* other : acrossTheDay) other->outcome = {Outcome::kUnavailable, 0};
      for (Job* other : verifications) other->outcome = {Outcome::kUnavailable, 0};
      return false;
    }
    job->outcome = outcomeOf(report);
    if (floors != nullptr && report.reason != store::AttemptReason::kRolledBack &&
        (report.floor > 0 || report.generation > 0)) {
      std::lock_guard lock(floors->mutex);
      store::remember(floors->floors[request.token], report.generation, report.floor);
    }
  }
  if (attempts.empty()) return true;
  if (floors != nullptr) {
    std::lock_guard lock(floors->mutex);
    for (store::BatchAttempt& attempt : attempts)
      if (const auto known = floors->floors.find(attempt.token); known != floors->floors.end()) {
        attempt.knownGeneration = known->second.generation;
        attempt.knownFloor = known->second.floor;
      }
  }
  // A user's tokens are known by their own ids.
  const std::function<store::KnownRow(const std::string&)> knownRowOf =
      [floors](const std::string& token) {
        if (floors == nullptr) return store::KnownRow{};
        std::lock_guard lock(floors->mutex);
        const auto found = floors->floors.find(token);
        return found != floors->floors.end() ? found->second : store::KnownRow{};
      };
  const std::function<int64_t(const std::string&)> knownUserOf = [floors](const std::string& user) {
    if (floors == nullptr) return int64_t{0};
    std::lock_guard lock(floors->mutex);
    const auto found = floors->users.find(user);
    return found != floors->users.end() ? found->second : int64_t{0};
  };
  for (store::BatchAttempt& attempt : attempts) {
    attempt.knownRowOf = &knownRowOf;
    attempt.knownUserOf = &knownUserOf;
  }
  std::vector<store::AttemptReport> reports;
  std::string error;
  if (store::verifyBatch(store, attempts, keys, clock, policy, reports, error, searches,
                         folding) != StoreStatus::kOk ||
      reports.size() != verifications.size()) {
    // No verification in it passed; nothing of it was stored, unless the
    // connection was lost during the commit, and then the next attempt tells.
    for (Job* job : verifications) job->outcome = {Outcome::kUnavailable, 0};
    if (storeError != nullptr) *storeError = error;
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
        case AttemptResult::kNextPasscode:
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
          // The PIN as well, as a token's throttle counts every PIN tried;
          // this digest never leaves the process.
          store::wrongPasscodeFingerprint(
              *keys.current, attempt.token, attempt.attempt.passcode, attempt.attempt.hashed,
              attempt.attempt.pin != nullptr ? std::string_view(attempt.attempt.pin) : ""),
          now);
      if (refused > 0) verifications[i]->outcome = {Outcome::kRefused, refused};
    }
  }
  if (floors != nullptr) {
    // Committed: what the rows now hold is the floor to hold them to.
    std::lock_guard lock(floors->mutex);
    for (std::size_t i = 0; i < attempts.size(); ++i) {
      const store::AttemptReport& report = reports[i];
      if (report.reason == store::AttemptReason::kRolledBack && !report.user.empty()) {
        // On a user's route only the user's own row is refused so: an older
        // copy of one of its tokens is passed over.
        std::fprintf(stderr,
                     "quorvin serve: user %s: its row holds generation %lld, older than the "
                     "generation %lld this service stored: an older copy written back, refused "
                     "as damaged\n",
                     report.user.c_str(), static_cast<long long>(report.userGeneration),
                     static_cast<long long>(floors->users[report.user]));
        continue;
      }
      if (report.reason == store::AttemptReason::kRolledBack) {
        std::fprintf(stderr,
                     "quorvin serve: token %s: its row holds generation %lld replay floor %lld, "
                     "older than the generation %lld replay floor %lld this service stored: an "
                     "older copy written back, refused as damaged\n",
                     attempts[i].token.c_str(), static_cast<long long>(report.generation),
                     static_cast<long long>(report.floor),
                     static_cast<long long>(attempts[i].knownGeneration),
                     static_cast<long long>(attempts[i].knownFloor));
        continue;
      }
      if (report.floor > 0 || report.generation > 0)
        store::remember(floors->floors[attempts[i].token], report.generation, report.floor);
      for (const store::AttemptReport::TokenSeen& seen : report.seen)
        if (seen.floor > 0 || seen.generation > 0)
          store::remember(floors->floors[seen.token], seen.generation, seen.floor);
      if (!report.user.empty() && report.userGeneration > 0) {
        int64_t& known = floors->users[report.user];
        known = std::max(known, report.userGeneration);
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

bool poolAnswers(const Batcher& batcher, SteadyTime now) {
  return batcher.metrics->storeConnectionsGood.load() > 0 &&
         ticksOf(now) - batcher.lastSuccess.load() <
             std::chrono::duration_cast<SteadyTime::duration>(kHealthMemory).count();
}

void submitJob(Batcher& batcher, OwnedJob job) {
  job->queued = std::chrono::steady_clock::now();
  job->pinRequired = batcher.settings.pinRequired;
  job->hotpLookAhead = batcher.settings.hotpLookAhead;
  // The pool's own record answers a health check while it is fresh: a
  // check never lands on the one connection that has not yet found out its
  // server restarted, so the answer does not alternate.
  if (job->ping && poolAnswers(batcher, job->queued)) {
    answerNow(batcher, std::move(job), VerifyOutcome{Outcome::kAccepted, 0});
    return;
  }
  job->pinCheck = store::PinCheck{};
  if (PinHashPool* pins = batcher.pinHashes.load(); pins != nullptr && wantsPinHash(*job)) {
    if (!submitPinHash(*pins, job)) answerNow(batcher, std::move(job), kUnavailableOutcome);
    return;
  }
  queueForStore(batcher, std::move(job));
}

void answerUnavailable(Batcher& batcher, OwnedJob job) {
  answerNow(batcher, std::move(job), kUnavailableOutcome);
}

void queueForStore(Batcher& batcher, OwnedJob job) {
  {
    std::lock_guard lock(batcher.mutex);
    if (!batcher.stopping && batcher.queue.size() < batcher.settings.longestQueue) {
      batcher.queue.push_back(std::move(job));
      batcher.wake.notify_all();
      return;
    }
  }
  answerNow(batcher, std::move(job), kUnavailableOutcome);
}

void expireQueued(Batcher& batcher, SteadyTime now) {
  std::vector<Reply> replies;
  std::vector<OwnedJob> expired;
  std::size_t held = 0;
  bool newlyHeld = false;
  {
    std::lock_guard lock(batcher.mutex);
    // The answer's way back, as for a batch that runs, is kept free too.
    const SteadyTime limit =
        now + kExpiryPeriod + kAnswerAllowance - batcher.settings.queueDeadline;
    for (auto it = batcher.queue.begin(); it != batcher.queue.end();) {
      if ((*it)->queued <= limit) {
        claim(**it, kUnavailableOutcome, replies);
        expired.push_back(std::move(*it));
        it = batcher.queue.erase(it);
      } else {
        ++it;
      }
    }
    // Their worker still holds these: only their answers go now.
    for (HeldBatch* batch : batcher.atStore) {
      for (const OwnedJob& job : batch->jobs) {
        if (job->answered || job->queued > limit) continue;
        claim(*job, kUnavailableOutcome, replies);
        if (!job->ping) ++held;
        newlyHeld = newlyHeld || !batch->reported;
        batch->reported = true;
      }
    }
  }
  if (held > 0) batcher.metrics->heldByStore.fetch_add(held, std::memory_order_relaxed);
  if (newlyHeld)
    std::fprintf(stderr,
                 "quorvin serve: the store has held a batch past the answer bound: its "
                 "verifications are answered 503, and each token's next attempt reads what the "
                 "store kept\n");
  for (OwnedJob& job : expired) wipeRequest(job->request);
  expired.clear();
  answerJobs(batcher, replies);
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
