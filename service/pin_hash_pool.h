// PIN hashes off the store's transaction workers. A login that carries a PIN
// (or meets --require-pin) costs one Argon2id computation of tens of
// milliseconds (store/pin.h); made on a store worker, before its batch's
// transaction, a stream of such logins would hold every other login queued
// behind them. So they queue here first: threads of their own, each with its
// own store connection, read the token's row as it stands and compute the
// hash when the attempt will reach its PIN check (store::checkPinAhead: an
// unknown id, a disabled, pending or throttled token costs no hash), then
// hand the job on to the batcher, whose batch uses that check and hashes
// nothing itself.
//
// Each job passes two queues. First its row is read (a fraction of a
// millisecond): one whose attempt will be refused before its PIN is judged
// (an unknown id above all) goes on to the batcher from there, having cost
// no hash; the read queue is bounded by the service's connections, so that a
// flood of such logins never leaves a holder's login without a place. Then
// the hash: at most |threads| cores go to PIN hashes, and the hash queue is
// bounded: a login that finds it full is answered 503 at once, as one that
// finds the batcher's queue full is. The threads take whichever job arrived
// first. A job that has waited here past the answer bound goes on unhashed,
// for the batcher's queue to answer 503. Logins without a PIN never pass
// here and never wait behind one.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "service/batcher.h"

namespace quorvin::service {

struct PinHashSettings {
  int threads = 2;                   // --pin-hash-threads
  std::size_t longestQueue = 64;     // --pin-hash-queue: jobs waiting for a hash
  std::size_t longestReads = 1024;   // jobs waiting for their row's read: --max-connections
};

struct PinHashPool;
void stopPinHashPool(PinHashPool& pool);

// The pool: stopped (every queued job handed on, threads joined) when it
// goes out of scope, if not before. Its batcher must outlive it.
struct PinHashPool {
  ~PinHashPool() { stopPinHashPool(*this); }
  PinHashSettings settings;
  Batcher* batcher = nullptr;  // its store, key, clock and policy; where jobs go on

  std::mutex mutex;
  std::condition_variable wake;
  std::deque<OwnedJob> reads;  // waiting for their row's read
  std::deque<OwnedJob> queue;  // read, waiting for their hash
  bool stopping = false;
  std::vector<std::thread> threads;
};

// wantsPinHash tells whether |job| costs a PIN hash: a login or
// confirmation that gives a PIN, or any under --require-pin.
bool wantsPinHash(const Job& job);

// startPinHashPool starts the threads and makes |pool.batcher| send the jobs
// that want a PIN hash through the pool.
void startPinHashPool(PinHashPool& pool);

// submitPinHash takes |job| into the read queue; false, |job| left with the
// caller to answer, when that queue is full or the pool is stopping.
bool submitPinHash(PinHashPool& pool, OwnedJob& job);

// stopPinHashPool hands every queued job on, then joins the threads.
void stopPinHashPool(PinHashPool& pool);

}  // namespace quorvin::service
