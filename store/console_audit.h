// The console's audit: every action taken in it is one event in the events
// table (export "console"), with the account, its role, the action, its
// target, the client's address and the outcome, so `quorvin log` and the
// console's audit page read them beside the verifications. An event holds
// no secret: the caller names actions and targets, never what was typed.
#pragma once

#include <cstdint>
#include <string>

#include "store/store.h"

namespace quorvin::store {

struct ConsoleEvent {
  int64_t time = 0;
  ConsoleAction action;  // account, role, action, target
  std::string client;    // the client's address, as the listener saw it
  // "done", "refused" (outside the role, or a wrong login), "not found",
  // "damaged" or "failed".
  std::string outcome;
  // The token the action was about, when it was one: the token's own log
  // (quorvin log TOKEN) then shows it.
  std::string token;
};

// appendConsoleEvent stores |event|; its texts are escaped and bounded as
// origins are (origin.h).
bool appendConsoleEvent(Store& store, const ConsoleEvent& event, std::string& error);

}  // namespace quorvin::store
