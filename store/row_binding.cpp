#include "store/row_binding.h"

namespace quorvin::store {

std::string bindingOf(const RecordKey& key, const TokenRow& row) {
  std::string message;
  message.reserve(row.token.size() + row.recordText.size() + row.state.throttle.lastWrong.size() +
                  row.state.pin.hash.size() + 120);
  frameField(message, row.token);
  frameField(message, row.recordText);
  frameNumber(message, row.state.replayFloor);
  frameNumber(message, row.state.disabled ? 1 : 0);
  frameNumber(message, row.state.throttle.failures);
  frameNumber(message, row.state.throttle.lastFailure);
  frameField(message, row.state.throttle.lastWrong);
  // Rows without an enrolment frame as they did before enrolments existed, so
  // their bindings stay valid across the upgrade; any enrolment time adds a
  // labelled part, so clearing a pending time changes the message.
  const Enrolment& enrolment = row.state.enrolment;
  if (enrolment.expires != 0 || enrolment.confirmedAt != 0) {
    frameField(message, "enrolment");
    frameNumber(message, enrolment.expires);
    frameNumber(message, enrolment.confirmedAt);
  }
  // The same for a PIN: a row that never had one frames as before PINs
  // existed; a cleared PIN keeps its change time, so clearing it changes the
  // message too.
  const TokenPin& pin = row.state.pin;
  if (pin.set() || pin.changedAt != 0) {
    frameField(message, "pin");
    frameField(message, pin.hash);
    frameNumber(message, pin.changedAt);
  }
  // And for a generation: rows from before generations frame as before; a
  // later life of the token adds its number, so no copy can claim another.
  if (row.state.generation != 0) {
    frameField(message, "generation");
    frameNumber(message, row.state.generation);
  }
  // And for what a way back after a clock fix keeps (clock_fix.h).
  const ClockFix& fix = row.state.clock;
  if (fix.jumpFloor != 0 || fix.jumpStep != 0 || fix.spentFrom != 0 || fix.spentTo != 0) {
    frameField(message, "clock");
    frameNumber(message, fix.jumpFloor);
    frameNumber(message, fix.jumpStep);
    frameNumber(message, fix.spentFrom);
    frameNumber(message, fix.spentTo);
  }
  // And for an owner: a token of no user frames as before users existed.
  if (!row.state.owner.empty()) {
    frameField(message, "owner");
    frameField(message, row.state.owner);
  }

  return bindingText(key, "quorvin store row binding", message);
}

bool isBound(const RecordKey& key, const TokenRow& row) {
  return bindingHolds(row.binding, bindingOf(key, row));
}

}  // namespace quorvin::store
