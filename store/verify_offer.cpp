// The batch's day searches, run once every row is decided: each wrong login
// whose passcode lies in the day above the token's floor becomes a
// next-passcode answer, its event saying so.
#include "store/clock_fix.h"
#include "store/next_passcode.h"
#include "store/row_binding.h"
#include "store/user_next_passcode.h"
#include "store/verify_steps.h"

namespace quorvin::store {
namespace {

// findWayBack looks, where the day's search found nothing fresh, for the
// passcode among the steps below the floor that a way back may take (a
// holder whose clock was put right after a forward resynchronisation): the
// steps above the floor the resynchronisation moved from and below the
// first it revealed, none spent (clock_fix.h), so a passcode ever accepted
// never earns the offer. A confirmed token's own login only: a pending
// token has no resynchronisation to go back from, and the user path's second
// half moves a token forward alone.
void findWayBack(NextPasscodeOffer& offer, const Clock& clock) {
  ResyncSearch& search = offer.search;
  if (search.matched && isFreshStep(offer.row.state, search.position)) return;
  const ClockFix& fix = offer.row.state.clock;
  int64_t lowest = 0;
  int64_t highest = 0;
  if (!offer.user.empty() || search.hashed || offer.row.state.enrolment.pending() ||
      offer.kind->stepBack == nullptr ||
      !wayBackRange(fix, lowest, highest))
    return;
  StepBackFound found;
  NewRecord unused;
  if (offer.kind->stepBack(StepBackCall{*search.key, clock, search.recordText, search.passcode,
                                        nullptr, lowest, highest, fix},
                           found, unused) != KindAnswer::kAccepted)
    return;
  search.matched = true;
  search.position = found.step;
  offer.wayBack = true;
}

}  // namespace

void offerNextPasscodes(BatchWork& work, const Clock& clock) {
  constexpr unsigned kMostSearchThreads = 8;
  std::vector<NextPasscodeOffer>& offers = work.offers;
  if (offers.empty()) return;
  const auto runOne = [&](std::size_t i) {
    offers[i].kind->searchDay(offers[i].search, clock);
    findWayBack(offers[i], clock);
  };
  if (work.searches != nullptr)
    runDaySearches(*work.searches, offers.size(), runOne);
  else
    runSideBySide(offers.size(), usableCores(kMostSearchThreads), runOne);
  for (const NextPasscodeOffer& offer : offers) {
    const ResyncSearch& search = offer.search;
    if (!search.matched || !(offer.wayBack || isFreshStep(offer.row.state, search.position)))
      continue;
    AttemptReport& report = *offer.report;
    // A user's login: its first token (in token-id order) found names the
    // state; the others' searches were made all the same.
    if (report.result == AttemptResult::kNextPasscode) continue;
    report.result = AttemptResult::kNextPasscode;
    report.reason = offer.pinRight ? AttemptReason::kBeyondLoginWindow
                                   : AttemptReason::kBeyondLoginWindowWrongPin;
    const std::string binding = bindingOf(*search.key, offer.row);
    report.nextState =
        offer.user.empty()
            ? makeNextPasscodeState(*search.key, offer.row.token, search.position,
                                    offer.expires, binding, offer.pinRight)
            : makeUserNextPasscodeState(
                  *search.key,
                  UserStateRows{offer.user, offer.row.token, binding, offer.userBinding},
                  search.position, offer.expires, offer.pinRight);
    std::vector<SqlValue>& event = work.writes[offer.event].params;
    // A user's login names the token whose passcode it was, as the state does.
    if (!offer.user.empty()) event[kEventToken] = sqlText(offer.row.token);
    event[kEventResult] = sqlText(resultName(report.result));
    event[kEventReason] = sqlText(reasonName(report.reason));
  }
}

}  // namespace quorvin::store
