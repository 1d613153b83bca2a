// Group commit: verifications that arrive together for different tokens share
// one store transaction. One worker thread per store connection takes what is
// queued, never one token twice in a batch nor a token that another worker
// holds, and answers each verification only once its batch has committed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "src/api/clock.h"
#include "src/api/verification_frame.h"
#include "service/api_contract.h"
#include "service/metrics.h"
#include "service/secrets.h"
#include "service/stand_in_throttle.h"
#include "store/known_row.h"
#include "service/store_faults.h"
#include "store/store.h"
#include "store/throttle.h"
#include "store/verification.h"

namespace quorvin::service {

using SteadyTime = std::chrono::steady_clock::time_point;

// One verification waiting for the store. Its caller hands it to the batcher
// (submitJob), which owns it from then on: in the queue, then in the batch of
// the worker that runs it, which frees it when the batch ends. Its answer goes
// back through |deliver|, called exactly once, by answerJobs: when the batch
// has committed, or earlier with 503 when the answer bound would pass first,
// while the store may still work on it.
struct Job {
  ExportKind kind = ExportKind::kLogin;
  FrontEnd frontEnd = FrontEnd::kHttp;
  store::Origin origin;  // recorded in the verification's event
  bool ping = false;  // a health check: only asks the store to answer
  VerifyRequest request;
  VerifyOutcome outcome;
  SteadyTime queued;
  // Hands |outcome| to the caller. It must not wait; after it, nothing of
  // the batcher reaches |context| again.
  void (*deliver)(void* context, const VerifyOutcome& outcome) = nullptr;
  void* context = nullptr;
  bool answered = false;  // |deliver| has been called or is being; under the batcher's mutex
  // A token without a PIN cannot log in: set from the batcher's settings
  // when the job is queued.
  bool pinRequired = false;
  int32_t hotpLookAhead = store::kDefaultHotpLookAhead;
  // The PIN's check, made ahead by the PIN-hash pool (pin_hash_pool.h);
  // undecided: the batch makes it.
  store::PinCheck pinCheck{};
};

struct PinHashPool;

struct BatcherSettings {
  std::string storeLocation;
  store::ConnectionOptions storeOptions;
  int connections = 1;
  std::size_t largestBatch = 256;
  // Of which at most this many hash a PIN (one given, or PINs required):
  // each costs tens of milliseconds of the worker before the batch's
  // transaction (store/verification.h), which a large batch would carry past
  // the answer's bound.
  std::size_t largestPinBatch = 8;
  std::size_t longestQueue = 16384;              // beyond it a verification is answered 503
  // No verification is answered later than this after it arrived: one that
  // waits in the queue this long is answered 503, and one whose batch could
  // not finish within it, should the store make it wait as long as it may,
  // is answered 503 before its batch starts.
  std::chrono::milliseconds queueDeadline{5000};
  // How long a new store connection may wait for its server (libpq's
  // connect_timeout), and a statement for another process's lock (a
  // PostgreSQL row, SQLite's file): a share of what is left of the bound once
  // a batch has connected, set by startBatcher.
  std::chrono::milliseconds connectWait{std::chrono::seconds(store::kConnectTimeoutSeconds)};
  std::chrono::milliseconds storeWait{0};
  store::ThrottlePolicy policy;
  bool pinRequired = false;  // --require-pin
  int32_t hotpLookAhead = store::kDefaultHotpLookAhead;  // --hotp-look-ahead
  Clock clock;
};

// What this service has seen stored for each token: the row's generation and
// the highest replay floor of it (store/known_row.h). The keyed binding
// proves a row was written with the key, not that it is the latest: a row
// copied and written back later is refused when it is older than what is
// remembered here (for as long as the service runs), while a new token under
// the same id (a replacement, an issue after a delete, an import) is of a
// higher generation and verifies at once.
// The same for each user's own row (store/user_row.h), by its generation,
// which grows with every write: an older copy would give back spent backup
// codes or undo failures and PIN changes.
struct FloorMemory {
  std::mutex mutex;
  std::unordered_map<std::string, store::KnownRow> floors;
  std::unordered_map<std::string, int64_t> users;
};

using OwnedJob = std::unique_ptr<Job>;

// A worker's batch at the store, its jobs the worker's own. expireQueued may
// answer one of them (under the batcher's mutex) while the store still works
// on it; the worker then answers only those left.
struct HeldBatch {
  std::vector<OwnedJob> jobs;
  bool reported = false;  // expireQueued has logged it
};

struct Batcher;
void stopBatcher(Batcher& batcher);

// The batcher: stopped (every queued job finished, workers joined) when it
// goes out of scope, if not before.
struct Batcher {
  ~Batcher() { stopBatcher(*this); }
  BatcherSettings settings;
  Metrics* metrics = nullptr;
  SharedSecrets* secrets = nullptr;

  std::mutex mutex;
  std::condition_variable wake;
  std::deque<OwnedJob> queue;
  std::unordered_set<std::string> heldTokens;  // in some worker's batch now
  FloorMemory floors;
  StandInThrottle standIn;
  // The pool as a whole, with the count of connections whose last use
  // succeeded (metrics->storeConnectionsGood): when (steady clock ticks; 0:
  // never) a statement last succeeded on any and a worker last connected.
  // Health checks answer from it, and a worker that waits to connect again
  // tries at once when another has connected since.
  std::atomic<int64_t> lastSuccess{0};
  std::atomic<int64_t> lastConnect{0};
  std::vector<HeldBatch*> atStore;
  // Where jobs that want a PIN hash go first, while it runs.
  std::atomic<PinHashPool*> pinHashes{nullptr};
  // The service's day searches and their budget; null: each batch its own.
  store::DaySearches* daySearches = nullptr;
  // The bound on refusals' events (store/event_folding.h).
  store::EventFolding eventFolding;
  StoreFaultLog storeFaults;  // why batches failed, said once per cause
  bool stopping = false;
  std::vector<std::thread> workers;
  // Called once after each group of jobs' |deliver| calls (a batch's
  // answers, or a single one), so that a caller that defers what a delivery
  // sets off does it once per group: the HTTP layer wakes its threads once
  // per batch, not once per connection. Set before the first job is
  // submitted; the submission's lock orders it before every use.
  void (*delivered)(void* context) = nullptr;
  void* deliveredContext = nullptr;
};

// takeBatch moves into |batch| the queued jobs that may run now, oldest first:
// at most one per token, none whose token another worker holds, at most
// settings.largestBatch, of which at most settings.largestPinBatch hash a
// PIN; their tokens are then held. Health checks go along
// whatever their number. The caller holds |batcher.mutex|.
void takeBatch(Batcher& batcher, std::vector<OwnedJob>& batch);

// runBatch verifies |jobs| (distinct tokens) against |store| as one group and
// sets each job's outcome. Returns false when the store failed: then no job
// is accepted and every verification job reads kUnavailable. With |floors|,
// rows older than a floor it holds are refused, and it learns the new ones;
// with |standIn|, attempts at unknown ids and disabled tokens are throttled
// as a token's failures are.
// With |throttled|, it notes which tokens the batch left refused; with
// |storeError|, it says why the store failed.
bool runBatch(store::Store& store, const store::KeyRing& keys, const Clock& clock,
              const store::ThrottlePolicy& policy, const std::vector<Job*>& jobs,
              FloorMemory* floors = nullptr, StandInThrottle* standIn = nullptr,
              ThrottledTokens* throttled = nullptr, store::DaySearches* searches = nullptr,
              store::EventFolding* folding = nullptr, std::string* storeError = nullptr);

// startBatcher starts the workers; each opens its own store connection.
void startBatcher(Batcher& batcher);

// submitJob takes |job| and queues it, or answers it at once as unavailable
// when the queue is full or the batcher is stopping. A health check is
// answered at once as well while the pool is known to answer (poolAnswers);
// otherwise it asks the store through a worker.
void submitJob(Batcher& batcher, OwnedJob job);

// queueForStore is submitJob's last step, for a job whose PIN check is
// made: queued for a store worker, or completed at once as unavailable when
// the queue is full or the batcher is stopping.
void queueForStore(Batcher& batcher, OwnedJob job);

// answerUnavailable completes |job| at once as unavailable (503), as a full
// queue does.
void answerUnavailable(Batcher& batcher, OwnedJob job);

// poolAnswers tells whether some worker holds a connection whose last use
// succeeded, and a statement succeeded on one within kHealthMemory of |now|.
bool poolAnswers(const Batcher& batcher, SteadyTime now);

// How long a success of the pool vouches for it without another question.
inline constexpr std::chrono::milliseconds kHealthMemory{1000};

// How often the service calls expireQueued (its deadline keeper's period).
inline constexpr std::chrono::milliseconds kExpiryPeriod{250};

// expireQueued completes as unavailable every job that the next call, one
// kExpiryPeriod later, would find too near queueDeadline to be answered in
// time (the batcher keeps an allowance for the answer's way back): those
// still queued, and those whose batch the store holds (a commit waiting for
// a synchronous standby that is gone, a server that went silent). The
// latter's batch goes on; whatever it stores, the token's next attempt
// reads. A store that hangs must not hang its clients.
void expireQueued(Batcher& batcher, SteadyTime now);

// stopBatcher lets the workers finish every queued job, then joins them.
void stopBatcher(Batcher& batcher);

}  // namespace quorvin::service
