// The results a verification can come to, in one table: the word the API
// and the events use, the store's result it comes from, the HTTP status of
// POST /v1/verify, the status rlm_rest turns into a RADIUS answer, what the
// PAM module makes of it, and (its row's place) the index of its metrics.
// A new result is one row here and one enumerator in Outcome; the arrays
// and switches elsewhere are made from the table.
#pragma once

#include <array>
#include <cstddef>

#include "service/api_contract.h"
#include "store/verification.h"

namespace quorvin::service {

// What pam_quorvin answers for a result (PAM_SUCCESS, PAM_AUTH_ERR,
// PAM_MAXTRIES, PAM_AUTHINFO_UNAVAIL), named here without libpam.
enum class PamAnswer { kSuccess, kAuthErr, kMaxTries, kUnavailable };

struct ResultKind {
  Outcome outcome;
  const char* name;
  // The store's result this comes from; none for kUnavailable, which the
  // store never reports (it did not answer).
  bool fromStore;
  store::AttemptResult stored;
  int httpStatus;
  // rlm_rest: 204 accepts, 401 rejects, 403 rejects as locked (throttled
  // only; a refusal without a delay is a 401), 200 with attributes
  // challenges; 503 fails the module.
  int radiusStatus;
  PamAnswer pam;
};

inline constexpr std::array kResultKinds{
    ResultKind{Outcome::kAccepted, "accepted", true, store::AttemptResult::kAccepted, 200, 204,
               PamAnswer::kSuccess},
    ResultKind{Outcome::kRejected, "rejected", true, store::AttemptResult::kRejected, 200, 401,
               PamAnswer::kAuthErr},
    ResultKind{Outcome::kRefused, "refused", true, store::AttemptResult::kRefused, 200, 403,
               PamAnswer::kMaxTries},
    ResultKind{Outcome::kUnknown, "unknown", true, store::AttemptResult::kUnknownToken, 200, 401,
               PamAnswer::kAuthErr},
    ResultKind{Outcome::kDamaged, "damaged", true, store::AttemptResult::kDamaged, 200, 401,
               PamAnswer::kAuthErr},
    ResultKind{Outcome::kUnavailable, "unavailable", false, store::AttemptResult::kDamaged, 503,
               503, PamAnswer::kUnavailable},
    // Never the answer to a login: a RADIUS or PAM login fails closed.
    ResultKind{Outcome::kConfirmed, "confirmed", true, store::AttemptResult::kConfirmed, 200, 401,
               PamAnswer::kAuthErr},
    ResultKind{Outcome::kExpired, "expired", true, store::AttemptResult::kExpired, 200, 401,
               PamAnswer::kAuthErr},
    // A dialogue left unfinished logs nobody in.
    ResultKind{Outcome::kNextPasscode, "next_passcode", true, store::AttemptResult::kNextPasscode,
               200, 200, PamAnswer::kAuthErr},
};

// Every Outcome, and the size of the metrics' arrays.
inline constexpr std::size_t kOutcomeCount = kResultKinds.size();

constexpr bool tableInOutcomeOrder() {
  for (std::size_t i = 0; i < kResultKinds.size(); ++i)
    if (static_cast<std::size_t>(kResultKinds[i].outcome) != i) return false;
  return true;
}
static_assert(tableInOutcomeOrder(), "kResultKinds lists every Outcome in its order");
static_assert(static_cast<std::size_t>(Outcome::kNextPasscode) + 1 == kOutcomeCount,
              "kResultKinds has a row for every Outcome");

constexpr const ResultKind& resultKindOf(Outcome outcome) {
  return kResultKinds[static_cast<std::size_t>(outcome)];
}

// The metrics' index of |outcome|.
constexpr std::size_t metricIndex(Outcome outcome) { return static_cast<std::size_t>(outcome); }

// outcomeOfStored is the Outcome of a store's result.
constexpr Outcome outcomeOfStored(store::AttemptResult result) {
  for (const ResultKind& kind : kResultKinds)
    if (kind.fromStore && kind.stored == result) return kind.outcome;
  return Outcome::kUnavailable;
}

}  // namespace quorvin::service
