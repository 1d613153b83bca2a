#include "service/metrics.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "store/verification.h"

namespace quorvin::service {
namespace {

template <std::size_t N>
void observe(Histogram<N>& histogram, const std::array<double, N>& bounds, double value) {
  std::size_t bucket = 0;
  while (bucket < N && value > bounds[bucket]) ++bucket;
  histogram.counts[bucket].fetch_add(1, std::memory_order_relaxed);
  histogram.total.fetch_add(1, std::memory_order_relaxed);
  histogram.sumMicros.fetch_add(static_cast<uint64_t>(value * 1e6), std::memory_order_relaxed);
}

__attribute__((format(printf, 2, 3))) void appendLine(std::string& out, const char* format, ...) {
  char line[256];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (n > 0) out.append(line, std::min(static_cast<std::size_t>(n), sizeof line - 1));
}

template <std::size_t N>
void renderHistogram(std::string& out, const char* name, const char* help,
                     const Histogram<N>& histogram, const std::array<double, N>& bounds) {
  appendLine(out, "# HELP %s %s\n# TYPE %s histogram\n", name, help, name);
  uint64_t cumulative = 0;
  for (std::size_t i = 0; i < N; ++i) {
    cumulative += histogram.counts[i].load(std::memory_order_relaxed);
    appendLine(out, "%s_bucket{le=\"%g\"} %llu\n", name, bounds[i],
               static_cast<unsigned long long>(cumulative));
  }
  cumulative += histogram.counts[N].load(std::memory_order_relaxed);
  appendLine(out, "%s_bucket{le=\"+Inf\"} %llu\n", name,
             static_cast<unsigned long long>(cumulative));
  appendLine(out, "%s_sum %.6f\n", name,
             static_cast<double>(histogram.sumMicros.load(std::memory_order_relaxed)) / 1e6);
  appendLine(out, "%s_count %llu\n", name, static_cast<unsigned long long>(cumulative));
}

}  // namespace

void countVerification(Metrics& metrics, ExportKind kind, const VerifyOutcome& outcome) {
  const std::size_t exportIndex = kind == ExportKind::kLogin ? 0 : 1;
  metrics.verifications[exportIndex][metricIndex(outcome.outcome)].fetch_add(
      1, std::memory_order_relaxed);
  if (outcome.outcome == Outcome::kRefused && outcome.retryAfter > 0)
    metrics.throttled.fetch_add(1, std::memory_order_relaxed);
  if (outcome.backupCode) metrics.backupCodes.fetch_add(1, std::memory_order_relaxed);
}

const char* frontEndName(FrontEnd frontEnd) {
  switch (frontEnd) {
    case FrontEnd::kHttp: return "http";
    case FrontEnd::kRadius: return "radius";
    case FrontEnd::kPam: return "pam";
  }
  return "http";
}

void countAttempt(Metrics& metrics, FrontEnd frontEnd, Outcome outcome) {
  metrics.attempts[static_cast<std::size_t>(frontEnd)][metricIndex(outcome)]
      .fetch_add(1, std::memory_order_relaxed);
}

void noteThrottle(ThrottledTokens& tokens, const std::string& token, int64_t refusedUntil) {
  std::lock_guard lock(tokens.mutex);
  if (refusedUntil > 0) {
    tokens.until[token] = refusedUntil;
  } else {
    tokens.until.erase(token);
  }
}

int64_t countThrottled(ThrottledTokens& tokens) {
  const int64_t now = readClock(tokens.clock);
  std::lock_guard lock(tokens.mutex);
  std::erase_if(tokens.until, [now](const auto& entry) { return entry.second <= now; });
  return static_cast<int64_t>(tokens.until.size());
}

void observeSeconds(Histogram<kLatencyBuckets.size()>& histogram, double seconds) {
  observe(histogram, kLatencyBuckets, seconds);
}

void observeBatch(Metrics& metrics, std::size_t size) {
  observe(metrics.batchSize, kBatchBuckets, static_cast<double>(size));
}

std::string renderMetrics(const Metrics& metrics) {
  std::string out;
  out.reserve(8192);
  appendLine(out, "# HELP quorvin_build_info The running build.\n"
                  "# TYPE quorvin_build_info gauge\n");
  appendLine(out, "quorvin_build_info{version=\"%s\"} 1\n", QUORVIN_SERVICE_VERSION);
  appendLine(out, "# HELP quorvin_verifications_total Verifications by export and result.\n"
                  "# TYPE quorvin_verifications_total counter\n");
  for (const ExportKind kind : {ExportKind::kLogin, ExportKind::kResync}) {
    const auto e = static_cast<std::size_t>(kind);
    for (std::size_t o = 0; o < kOutcomeCount; ++o)
      appendLine(out, "quorvin_verifications_total{export=\"%s\",result=\"%s\"} %llu\n",
                 store::exportNameOf(kind), kResultKinds[o].name,
                 static_cast<unsigned long long>(
                     metrics.verifications[e][o].load(std::memory_order_relaxed)));
  }
  appendLine(out, "# HELP quorvin_backup_codes_used_total Logins by one of a user's backup codes.\n"
                  "# TYPE quorvin_backup_codes_used_total counter\n");
  appendLine(out, "quorvin_backup_codes_used_total %llu\n",
             static_cast<unsigned long long>(metrics.backupCodes.load(std::memory_order_relaxed)));
  appendLine(out, "# HELP quorvin_throttled_total Attempts refused because of earlier failures.\n"
                  "# TYPE quorvin_throttled_total counter\n");
  appendLine(out, "quorvin_throttled_total %llu\n",
             static_cast<unsigned long long>(metrics.throttled.load(std::memory_order_relaxed)));
  appendLine(out, "# HELP quorvin_attempts_total Attempts by the front end they came through"
                  " and result.\n"
                  "# TYPE quorvin_attempts_total counter\n");
  for (std::size_t f = 0; f < kFrontEndCount; ++f)
    for (std::size_t o = 0; o < kOutcomeCount; ++o)
      appendLine(out, "quorvin_attempts_total{front_end=\"%s\",result=\"%s\"} %llu\n",
                 frontEndName(static_cast<FrontEnd>(f)), kResultKinds[o].name,
                 static_cast<unsigned long long>(
                     metrics.attempts[f][o].load(std::memory_order_relaxed)));
  appendLine(out, "# HELP quorvin_tokens_throttled Tokens refused now for their failures.\n"
                  "# TYPE quorvin_tokens_throttled gauge\n");
  appendLine(out, "quorvin_tokens_throttled %lld\n",
             static_cast<long long>(countThrottled(metrics.throttledTokens)));
  appendLine(out, "# HELP quorvin_store_failures_total Store transactions that failed.\n"
                  "# TYPE quorvin_store_failures_total counter\n");
  appendLine(out, "quorvin_store_failures_total %llu\n",
             static_cast<unsigned long long>(metrics.storeFailures.load(std::memory_order_relaxed)));
  appendLine(out, "# HELP quorvin_store_commits_unknown_total Store transactions whose connection "
                  "was lost during their commit.\n"
                  "# TYPE quorvin_store_commits_unknown_total counter\n");
  appendLine(out, "quorvin_store_commits_unknown_total %llu\n",
             static_cast<unsigned long long>(metrics.commitsUnknown.load(std::memory_order_relaxed)));
  appendLine(out, "# HELP quorvin_store_held_verifications_total Verifications answered 503 "
                  "because the store held their batch past the answer bound.\n"
                  "# TYPE quorvin_store_held_verifications_total counter\n");
  appendLine(out, "quorvin_store_held_verifications_total %llu\n",
             static_cast<unsigned long long>(metrics.heldByStore.load(std::memory_order_relaxed)));
  if (const store::DaySearches* searches = metrics.daySearches) {
    appendLine(out, "# HELP quorvin_day_searches_total Day searches made for the next-passcode "
                    "dialogue: one for a token's wrong attempt, one for each token a user's "
                    "wrong attempt searched.\n"
                    "# TYPE quorvin_day_searches_total counter\n");
    appendLine(out, "quorvin_day_searches_total %llu\n",
               static_cast<unsigned long long>(searches->searched.load(std::memory_order_relaxed)));
    appendLine(out, "# HELP quorvin_day_searches_over_budget_total Wrong attempts answered as "
                    "plain rejections, unsearched, because the budget of day searches was "
                    "spent.\n"
                    "# TYPE quorvin_day_searches_over_budget_total counter\n");
    appendLine(out, "quorvin_day_searches_over_budget_total %llu\n",
               static_cast<unsigned long long>(
                   searches->overBudget.load(std::memory_order_relaxed)));
  }
  if (const store::EventFolding* folding = metrics.eventFolding) {
    // Appended as it is: appendLine cuts what it formats at 256 bytes.
    out += "# HELP quorvin_events_folded_total Refusals and uncounted repeats of a "
           "wrong attempt whose event was not written: the repeat of one written within "
           "the folding window from the same origin, or an unknown id's beyond the "
           "window's share.\n"
           "# TYPE quorvin_events_folded_total counter\n";
    appendLine(out, "quorvin_events_folded_total %llu\n",
               static_cast<unsigned long long>(folding->folded.load(std::memory_order_relaxed)));
  }
  appendLine(out, "# HELP quorvin_store_connections_good Store connections whose last use "
                  "succeeded.\n"
                  "# TYPE quorvin_store_connections_good gauge\n");
  appendLine(out, "quorvin_store_connections_good %lld\n",
             static_cast<long long>(metrics.storeConnectionsGood.load(std::memory_order_relaxed)));
  renderHistogram(out, "quorvin_request_duration_seconds",
                  "Time from a request's arrival to its answer.", metrics.requestSeconds,
                  kLatencyBuckets);
  renderHistogram(out, "quorvin_store_transaction_duration_seconds",
                  "Time of one store transaction, a batch of verifications.",
                  metrics.transactionSeconds, kLatencyBuckets);
  renderHistogram(out, "quorvin_batch_size", "Verifications committed together.",
                  metrics.batchSize, kBatchBuckets);
  appendLine(out, "# HELP quorvin_open_connections Client connections now open.\n"
                  "# TYPE quorvin_open_connections gauge\n");
  appendLine(out, "quorvin_open_connections %lld\n",
             static_cast<long long>(metrics.openConnections.load(std::memory_order_relaxed)));
  appendLine(out, "# HELP quorvin_connections_cut_total Connections shut down past their deadline.\n"
                  "# TYPE quorvin_connections_cut_total counter\n");
  appendLine(out, "quorvin_connections_cut_total %llu\n",
             static_cast<unsigned long long>(metrics.connectionsCut.load(std::memory_order_relaxed)));
  appendLine(out, "# HELP quorvin_requests_waiting Requests waiting for their store transaction.\n"
                  "# TYPE quorvin_requests_waiting gauge\n");
  appendLine(out, "quorvin_requests_waiting %lld\n",
             static_cast<long long>(metrics.waitingForStore.load(std::memory_order_relaxed)));
  return out;
}

}  // namespace quorvin::service
