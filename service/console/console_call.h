// One console request on its way through a route, and what every route
// shares: answering, refusing, reading the store's status into the answer
// and the event, reading the path's segment and a JSON body. The routes
// themselves live one area to a file (session, token and account routes);
// the table that admits them by role is in console_api.cpp.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "service/api_contract.h"
#include "service/console/console_api.h"
#include "service/console/console_contract.h"
#include "store/console_accounts.h"
#include "store/store.h"

namespace quorvin::service::console {

using Json = nlohmann::json;

struct Call {
  const ConsoleContext& context;
  const ConsoleRequest& request;
  ConsoleAnswer& answer;
  store::Store& store;
  const KeyHolder& key;
  store::ConsoleAccount account;  // who asks
  std::string segment;            // the path's "{}"
  // For the event: what the action was about, and how it went.
  std::string target;
  std::string token;
  std::string outcome = "done";
};

inline constexpr int64_t kPageLongest = 200;
inline constexpr int64_t kPageDefault = 50;
inline constexpr std::size_t kQueryLongest = 200;
inline constexpr int64_t kEventsShown = 50;
inline constexpr std::chrono::milliseconds kConsoleLockWait{5000};

void reply(ConsoleAnswer& answer, int status, const Json& body);
void refuse(ConsoleAnswer& answer, int status, std::string_view message);
std::string sessionCookie(const ConsoleContext& context, const std::string& value, bool ending);

// storeDone turns the store's answer to a change into the API's answer and
// the event's outcome; true only for kOk.
bool storeDone(Call& call, store::StoreStatus status, const std::string& what);

// tokenSegment takes the path's segment as the token the call is about;
// namedSegment as the |what| ("user", "account") it is about, |token| naming
// it in the event's token field too.
bool tokenSegment(Call& call);
bool namedSegment(Call& call, const char* what, bool token);

// readSegmentToken reads the row and the label of the token the path names
// (taken by tokenSegment), the store's failure answered as storeDone does.
bool readSegmentToken(Call& call, store::TokenRow& row, std::string& label);

Json textOrNull(const std::string& text);
Json eventJson(const store::Event& event);

// bodyFields reads a JSON body of exactly |names|, refusing anything else.
bool bodyFields(Call& call, std::initializer_list<const char*> names, BodyFields& fields);

bool openConsoleStore(const ConsoleContext& context, const KeyHolder& key, store::Store& store);

// appendEvent writes one console event; the answer stands either way.
void appendEvent(const ConsoleContext& context, store::Store& store, const ConsoleRequest& request,
                 const store::ConsoleAction& action, const std::string& token,
                 const std::string& outcome);

// The routes, by area.
void showSession(Call& call);
void logout(Call& call);
void login(const ConsoleContext& context, const ConsoleRequest& request, ConsoleAnswer& answer);

void searchTokens(Call& call);
void showToken(Call& call);
void unlockToken(Call& call);
void disableToken(Call& call);
void enableToken(Call& call);
void deleteToken(Call& call);
void showAudit(Call& call);

void showUser(Call& call);
void unlockUser(Call& call);
void setUserPin(Call& call);
void clearUserPin(Call& call);
void issueBackupCodes(Call& call);
void resyncToken(Call& call);

void listAccounts(Call& call);
void addAccount(Call& call);
void setRole(Call& call);
void setPassword(Call& call);
void removeAccount(Call& call);

}  // namespace quorvin::service::console
