#include "store/console_audit.h"

#include "store/origin.h"
#include "store/transaction.h"

namespace quorvin::store {
namespace {

SqlValue textOrNull(const std::string& value) {
  return value.empty() ? sqlNull() : sqlText(originText(value));
}

}  // namespace

bool appendConsoleEvent(Store& store, const ConsoleEvent& event, std::string& error) {
  return run(store,
             "INSERT INTO events (time, token, export, result, front_end, peer, console_account,"
             " console_role, console_action, console_target)"
             " VALUES ($1, $2, 'console', $3, 'console', $4, $5, $6, $7, $8)",
             {sqlInteger(event.time), sqlText(originText(event.token)),
              sqlText(originText(event.outcome)), textOrNull(event.client),
              textOrNull(event.action.account), textOrNull(event.action.role),
              textOrNull(event.action.action), textOrNull(event.action.target)},
             nullptr, error);
}

}  // namespace quorvin::store
