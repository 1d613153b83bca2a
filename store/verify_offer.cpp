// The batch's day searches, run once every row is decided: each wrong login
// whose passcode lies in the day above the token's floor becomes a
// next-passcode answer, its event saying so.
#include "store/clock_fix.h"
#include "store/next_passcode.h"
#include "store/row_binding.h"
#include "store/verify_steps.h"

namespace quorvin::store {

void offerNextPasscodes(BatchWork& work, const Clock& clock) {
  constexpr unsigned kMostSearchThreads = 8;
  std::vector<NextPasscodeOffer>& offers = work.offers;
  if (offers.empty()) return;
  const auto runOne = [&](std::size_t i) { offers[i].kind->searchDay(offers[i].search, clock); };
  if (work.searches != nullptr)
    runDaySearches(*work.searches, offers.size(), runOne);
  else
    runSideBySide(offers.size(), usableCores(kMostSearchThreads), runOne);
  for (const NextPasscodeOffer& offer : offers) {
    const ResyncSearch& search = offer.search;
    if (!search.matched || !isFreshStep(offer.row.state, search.position)) continue;
    AttemptReport& report = *offer.report;
    report.result = AttemptResult::kNextPasscode;
    report.reason = offer.pinRight ? AttemptReason::kBeyondLoginWindow
                                   : AttemptReason::kBeyondLoginWindowWrongPin;
    report.nextState =
        makeNextPasscodeState(*search.key, offer.row.token, search.position, offer.expires,
                              bindingOf(*search.key, offer.row), offer.pinRight);
    std::vector<SqlValue>& event = work.writes[offer.event].params;
    event[kEventResult] = sqlText(resultName(report.result));
    event[kEventReason] = sqlText(reasonName(report.reason));
  }
}

}  // namespace quorvin::store
