#include "service/pin_hash_pool.h"

#include <pthread.h>

#include <cstdio>
#include <string>

#include "store/typed_passcode.h"
#include "store/verification.h"

namespace quorvin::service {
namespace {

// A thread's store connection, opened when first needed and again after a
// failure; reads only.
struct PoolStore {
  store::Store store{};
  bool open = false;
  bool reportedDown = false;
};

// prepare makes |job|'s PIN check, reading its row and, with |hash|,
// computing the hash; without, it only finds out whether one is wanted
// (PinCheck::wantsHash). On any failure it leaves the check undecided, and
// the batch makes it.
void prepare(PinHashPool& pool, PoolStore& connection, Job& job, bool hash) {
  Batcher& batcher = *pool.batcher;
  job.pinCheck = store::PinCheck{};
  const std::shared_ptr<const KeyHolder> key = currentKey(*batcher.secrets);
  if (key == nullptr) return;
  std::string error;
  if (!connection.open) {
    connection.open = store::openStore(batcher.settings.storeLocation, store::StoreAccess::kRead,
                                       &key->keys.current, connection.store, error) &&
                      store::setLockWait(connection.store, batcher.settings.storeWait, error);
    if (!connection.open) {
      connection.store = store::Store{};
      if (!connection.reportedDown)
        std::fprintf(stderr, "quorvin serve: PIN hashing: store unavailable: %s\n", error.c_str());
      connection.reportedDown = true;
      return;
    }
    connection.reportedDown = false;
  }
  const VerifyRequest& request = job.request;
  // A typed text is split here as the batch will split it, which needs it.
  const bool typedWhole = request.typed && request.passcode.find('\0') == std::string::npos;
  store::Attempt attempt{job.kind,      typedWhole ? request.passcode.c_str() : "",
                         request.hashed, request.window,
                         request.confirmation, request.pin.c_str(),
                         job.pinRequired};
  attempt.typed = request.typed;
  attempt.state = request.state ? request.state->c_str() : nullptr;
  if (!store::checkPinAhead(connection.store, key->keys.current, request.token, attempt,
                            batcher.settings.policy,
                            readClock(batcher.settings.clock), job.pinCheck, error,
                            request.forUser, hash)) {
    job.pinCheck = store::PinCheck{};
    store::closeStore(connection.store);
    connection.store = store::Store{};
    connection.open = false;
  }
}

// The job that arrived first, of the two queues'; |read| says from which.
OwnedJob takeFirst(PinHashPool& pool, bool& read) {
  read = !pool.reads.empty() &&
         (pool.queue.empty() || pool.reads.front()->queued <= pool.queue.front()->queued);
  std::deque<OwnedJob>& from = read ? pool.reads : pool.queue;
  OwnedJob job = std::move(from.front());
  from.pop_front();
  return job;
}

void hashLoop(PinHashPool& pool) {
  pthread_setname_np(pthread_self(), "quorvin-pin");
  PoolStore connection;
  for (;;) {
    OwnedJob job;
    bool read = false;
    {
      std::unique_lock lock(pool.mutex);
      pool.wake.wait(lock,
                     [&] { return pool.stopping || !pool.reads.empty() || !pool.queue.empty(); });
      if (pool.reads.empty() && pool.queue.empty()) break;  // stopping, nothing left
      job = takeFirst(pool, read);
    }
    // One too late to be answered in time is hashed for nobody: the
    // batcher's queue answers it 503 at its next pass.
    const bool late = std::chrono::steady_clock::now() - job->queued >=
                      pool.batcher->settings.queueDeadline - kExpiryPeriod;
    if (!late) prepare(pool, connection, *job, !read);
    if (!late && read && job->pinCheck.wantsHash) {
      job->pinCheck = store::PinCheck{};
      {
        std::lock_guard lock(pool.mutex);
        if (!pool.stopping && pool.queue.size() < pool.settings.longestQueue) {
          pool.queue.push_back(std::move(job));
          continue;
        }
      }
      answerUnavailable(*pool.batcher, std::move(job));
      continue;
    }
    queueForStore(*pool.batcher, std::move(job));
  }
  store::closeStore(connection.store);
}

}  // namespace

bool wantsPinHash(const Job& job) {
  // A typed text holds a PIN unless it is a bare passcode; one that is may
  // still be split with a PIN in front for another shape (two digits before
  // a 6-digit code), which only a user with tokens of both shapes meets,
  // and whose batch then hashes it.
  const bool pinGiven = job.request.typed ? !store::typedIsBarePasscode(job.request.passcode)
                                          : !job.request.pin.empty();
  return !job.ping && (job.pinRequired || pinGiven);
}

void startPinHashPool(PinHashPool& pool) {
  for (int i = 0; i < pool.settings.threads; ++i)
    pool.threads.emplace_back(hashLoop, std::ref(pool));
  pool.batcher->pinHashes = &pool;
}

bool submitPinHash(PinHashPool& pool, OwnedJob& job) {
  {
    std::lock_guard lock(pool.mutex);
    if (pool.stopping || pool.reads.size() >= pool.settings.longestReads) return false;
    pool.reads.push_back(std::move(job));
  }
  pool.wake.notify_one();
  return true;
}

void stopPinHashPool(PinHashPool& pool) {
  // Later jobs go straight to the batcher again, which hashes their PINs.
  if (pool.batcher != nullptr) {
    PinHashPool* self = &pool;
    pool.batcher->pinHashes.compare_exchange_strong(self, nullptr);
  }
  {
    std::lock_guard lock(pool.mutex);
    pool.stopping = true;
  }
  pool.wake.notify_all();
  for (std::thread& thread : pool.threads) thread.join();
  pool.threads.clear();
}

}  // namespace quorvin::service
