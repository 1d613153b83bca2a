// The operator's view of a running service, scraped as Prometheus text:
// counters and histograms updated lock-free from every thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

#include "src/api/verification_frame.h"
#include "service/api_contract.h"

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

inline constexpr std::size_t kOutcomeCount = 9;  // every Outcome

struct Metrics {
  // Indexed by export (0 login, 1 resynchronisation) and Outcome.
  std::array<std::array<std::atomic<uint64_t>, kOutcomeCount>, 2> verifications{};
  std::atomic<uint64_t> throttled{0};  // refusals that carried a delay
  Histogram<kLatencyBuckets.size()> requestSeconds;
  Histogram<kLatencyBuckets.size()> transactionSeconds;
  Histogram<kBatchBuckets.size()> batchSize;
  std::atomic<int64_t> openConnections{0};
  std::atomic<uint64_t> connectionsCut{0};  // past their deadline
  std::atomic<int64_t> waitingForStore{0};  // requests queued or in a running batch
  std::atomic<uint64_t> storeFailures{0};
  // Batches whose connection was lost during their commit (answered 503).
  std::atomic<uint64_t> commitsUnknown{0};
  // Store connections whose last use succeeded.
  std::atomic<int64_t> storeConnectionsGood{0};
};

// countVerification adds one verification of |kind| that came to |outcome|.
void countVerification(Metrics& metrics, ExportKind kind, const VerifyOutcome& outcome);

// observeSeconds and observeBatch add one observation to a histogram.
void observeSeconds(Histogram<kLatencyBuckets.size()>& histogram, double seconds);
void observeBatch(Metrics& metrics, std::size_t size);

// renderMetrics writes the Prometheus text exposition of |metrics|.
std::string renderMetrics(const Metrics& metrics);

}  // namespace quorvin::service
