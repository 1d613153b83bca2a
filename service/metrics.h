// The operator's view of a running service, scraped as Prometheus text:
// counters and histograms updated lock-free from every thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "src/api/clock.h"

#include "src/api/verification_frame.h"
#include "service/api_contract.h"
#include "service/result_kinds.h"
#include "store/day_searches.h"
#include "store/event_folding.h"

namespace quorvin::service {

// Upper bounds of the latency histograms' buckets, in seconds.
inline constexpr std::array<double, 12> kLatencyBuckets{0.0005, 0.001, 0.002, 0.005, 0.01, 0.02,
                                                        0.05,   0.1,   0.25,  0.5,   1.0,  5.0};
// Upper bounds of the batch size histogram's buckets, in verifications.
inline constexpr std::array<double, 9> kBatchBuckets{1, 2, 4, 8, 16, 32, 64, 128, 256};

template <std::size_t N>
struct Histogram {
  std::array<std::atomic<uint64_t>, N + 1> counts{};  // the last is +Inf
  std::atomic<uint64_t> total{0};
  std::atomic<uint64_t> sumMicros{0};  // sum in millionths of the unit
};

// The front end an attempt came through: a label of the attempts metric,
// and the word its event records (store/origin.h).
enum class FrontEnd { kHttp, kRadius, kPam };
inline constexpr std::size_t kFrontEndCount = 3;
const char* frontEndName(FrontEnd frontEnd);

// The tokens this service has seen refused for their failures, each with
// the time (epoch seconds, by |clock|) until which it stays refused: the
// gauge of tokens throttled now. A token enters with a failure or a refusal
// that leaves it throttled and leaves with its next attempt that does not.
// Holds real tokens only, one entry each, so the store's size bounds it.
struct ThrottledTokens {
  std::mutex mutex;
  std::unordered_map<std::string, int64_t> until;
  Clock clock = systemClock();
};

// noteThrottle records what an attempt at |token| left: refused until
// |refusedUntil|, or (0) not refused.
void noteThrottle(ThrottledTokens& tokens, const std::string& token, int64_t refusedUntil);

// countThrottled counts the tokens refused now, and forgets the others.
int64_t countThrottled(ThrottledTokens& tokens);

struct Metrics {
  // Indexed by export (0 login, 1 resynchronisation) and Outcome.
  std::array<std::array<std::atomic<uint64_t>, kOutcomeCount>, 2> verifications{};
  std::atomic<uint64_t> throttled{0};  // refusals that carried a delay
  std::atomic<uint64_t> backupCodes{0};  // logins by a backup code
  // Indexed by FrontEnd and Outcome.
  std::array<std::array<std::atomic<uint64_t>, kOutcomeCount>, kFrontEndCount> attempts{};
  // Scraping counts (and prunes) it; the rest of Metrics is only read.
  mutable ThrottledTokens throttledTokens;
  Histogram<kLatencyBuckets.size()> requestSeconds;
  Histogram<kLatencyBuckets.size()> transactionSeconds;
  Histogram<kBatchBuckets.size()> batchSize;
  std::atomic<int64_t> openConnections{0};
  std::atomic<uint64_t> connectionsCut{0};  // past their deadline
  std::atomic<int64_t> waitingForStore{0};  // requests queued or in a running batch
  std::atomic<uint64_t> storeFailures{0};
  // Batches whose connection was lost during their commit (answered 503).
  std::atomic<uint64_t> commitsUnknown{0};
  // Verifications answered 503 while the store held their batch.
  std::atomic<uint64_t> heldByStore{0};
  // Store connections whose last use succeeded.
  std::atomic<int64_t> storeConnectionsGood{0};
  // The day searches' counts (store/day_searches.h), when the service has them.
  const store::DaySearches* daySearches = nullptr;
  // The refusals whose events were folded (store/event_folding.h).
  const store::EventFolding* eventFolding = nullptr;
};

// countVerification adds one verification of |kind| that came to |outcome|.
void countVerification(Metrics& metrics, ExportKind kind, const VerifyOutcome& outcome);

// countAttempt adds one attempt through |frontEnd| that came to |outcome|.
void countAttempt(Metrics& metrics, FrontEnd frontEnd, Outcome outcome);

// observeSeconds and observeBatch add one observation to a histogram.
void observeSeconds(Histogram<kLatencyBuckets.size()>& histogram, double seconds);
void observeBatch(Metrics& metrics, std::size_t size);

// renderMetrics writes the Prometheus text exposition of |metrics|.
std::string renderMetrics(const Metrics& metrics);

}  // namespace quorvin::service
