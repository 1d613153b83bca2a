// POST /v1/radius/authenticate: the endpoint that FreeRADIUS's rlm_rest calls
// from the authenticate section of the quorvin site. rlm_rest sends the
// Access-Request's attributes as JSON and makes its module's result of the
// answer's HTTP status alone, so the outcome travels in the status.
#include <arpa/inet.h>

#include <nlohmann/json.hpp>

#include <string>

#include "src/primitives/secure.h"
#include "service/result_kinds.h"
#include "service/routes.h"
#include "store/token_id.h"

namespace quorvin::service {
namespace {

using Json = nlohmann::json;

constexpr char kUserName[] = "User-Name";
constexpr char kUserPassword[] = "User-Password";
// The second Access-Request of the next-passcode dialogue carries the State
// of the Access-Challenge back.
constexpr char kState[] = "State";
// What the user is asked in the Access-Challenge.
constexpr char kNextPasscodeMessage[] = "Next passcode:";
// Where the Access-Request came from, for the event (store/origin.h).
constexpr char kNasIpAddress[] = "NAS-IP-Address";
constexpr char kNasIdentifier[] = "NAS-Identifier";
constexpr char kCallingStationId[] = "Calling-Station-Id";

// rlm_rest's body is {"ATTRIBUTE": {"type": T, "value": [V, ...]}, ...}, one
// key per attribute. The parse keeps User-Name and User-Password, and the
// attributes that say where the request came from, and drops whatever else
// the RADIUS client sent as it goes; it counts the two keys
// (rlm_rest never repeats one) and notes anything nested deeper than an
// attribute's list of values.
struct AttributeFilter {
  int userNames = 0;
  int userPasswords = 0;
  int states = 0;
  bool tooDeep = false;

  bool operator()(int depth, Json::parse_event_t event, Json& parsed) {
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        depth > 2) {
      tooDeep = true;
      return false;
    }
    if (event != Json::parse_event_t::key || depth != 1) return true;
    const std::string& name = parsed.get_ref<const std::string&>();
    if (name == kUserName) {
      ++userNames;
      return true;
    }
    if (name == kUserPassword) {
      ++userPasswords;
      return true;
    }
    if (name == kState) {
      ++states;
      return true;
    }
    return name == kNasIpAddress || name == kNasIdentifier || name == kCallingStationId;
  }
};

// singleValue finds the one string among the values of attribute |name|, or
// gives null.
Json* singleValue(Json& body, const char* name) {
  const auto attribute = body.find(name);
  if (attribute == body.end() || !attribute->is_object()) return nullptr;
  const auto values = attribute->find("value");
  if (values == attribute->end() || !values->is_array() || values->size() != 1) return nullptr;
  Json& value = values->front();
  return value.is_string() ? &value : nullptr;
}

// The parsed body holds the passcode until it is wiped, on every path.
struct PasscodeWipe {
  Json* value = nullptr;
  ~PasscodeWipe() {
    if (value == nullptr) return;
    std::string& text = value->get_ref<std::string&>();
    if (!text.empty()) secureWipe(text.data(), text.size());
  }
};

// originValue gives the one value of attribute |name|, or "" when it is
// absent or not a single string.
std::string originValue(Json& body, const char* name) {
  const Json* value = singleValue(body, name);
  return value != nullptr ? value->get<std::string>() : std::string();
}

HttpResponse statusOnly(int status) {
  HttpResponse response;
  response.status = status;
  // rlm_rest reads a 401's body as reply attributes: there are none.
  if (status != 204) response.body = "{}";
  return response;
}

}  // namespace

// radiusAnswer gives the status that rlm_rest turns into the module's
// result in the authenticate section: 204 ok (Access-Accept), 401 reject,
// 403 userlock (the site adds the message to wait), 503 fail; and 200 with
// reply attributes, which rlm_rest makes "updated", for the next passcode:
// the site turns that into an Access-Challenge carrying the State and the
// Reply-Message. Octets in rlm_rest's JSON are "0x" and hexadecimal digits
// both ways. A user dialling
// in learns nothing of which ids exist: an unknown id or a disabled token is
// a reject, and locked (throttled) exactly when a token whose holder kept
// mistyping would be.
HttpResponse radiusAnswer(const VerifyOutcome& outcome) {
  const ResultKind& kind = resultKindOf(outcome.outcome);
  if (kind.radiusStatus == 503) return unavailableResponse();
  if (outcome.outcome == Outcome::kNextPasscode) {
    HttpResponse response;
    response.body = Json{{"reply:State", "0x" + outcome.state},
                         {"reply:Reply-Message", kNextPasscodeMessage}}
                        .dump();
    return response;
  }
  // Locked only when throttled: a disabled token is a plain reject.
  if (outcome.outcome == Outcome::kRefused && outcome.retryAfter <= 0) return statusOnly(401);
  return statusOnly(kind.radiusStatus);
}

void readRadiusRequest(const RouteContext& context, const HttpRequest& request,
                       Handling& handling) {
  AttributeFilter filter;
  Json body = Json::parse(
      request.body.begin(), request.body.end(),
      [&filter](int depth, Json::parse_event_t event, Json& parsed) {
        return filter(depth, event, parsed);
      },
      false);
  PasscodeWipe wipe;
  if (body.is_object()) wipe.value = singleValue(body, kUserPassword);
  const Json* name = body.is_object() ? singleValue(body, kUserName) : nullptr;
  const Json* state = body.is_object() ? singleValue(body, kState) : nullptr;
  if (filter.tooDeep || filter.userNames > 1 || filter.userPasswords > 1 || name == nullptr ||
      wipe.value == nullptr || filter.states > 1 || (filter.states == 1 && state == nullptr)) {
    handling.response = errorResponse(
        400, "the body must be FreeRADIUS rlm_rest JSON with one User-Name and one User-Password");
    return;
  }
  // FreeRADIUS writes an address attribute itself, so anything but an IPv4
  // address here did not come through rlm_rest: refused like a body of the
  // wrong shape. The other two are whatever the NAS sent, kept as text.
  std::string nas = originValue(body, kNasIpAddress);
  in_addr address{};
  if (!nas.empty() && inet_pton(AF_INET, nas.c_str(), &address) != 1) {
    handling.response = errorResponse(400, "NAS-IP-Address must be an IPv4 address");
    return;
  }
  if (nas.empty()) nas = originValue(body, kNasIdentifier);
  // A name outside the token-id rule is no token's: rejected, and the store
  // never sees it; the attempt still counts.
  const std::string& token = name->get_ref<const std::string&>();
  if (!isValidTokenId(token)) {
    countAttempt(*context.metrics, FrontEnd::kRadius, Outcome::kUnknown);
    handling.response = statusOnly(401);
    return;
  }
  handling.job->frontEnd = FrontEnd::kRadius;
  handling.job->origin = store::Origin{frontEndName(FrontEnd::kRadius), std::string(request.peer),
                                      nas, originValue(body, kCallingStationId), {}, {}, {}};
  VerifyRequest& verify = handling.job->request;
  verify = VerifyRequest{};
  verify.token = token;
  // A User-Name is a user: every token it owns is tried, and its backup
  // codes; a name that owns no token is the token of that name.
  verify.forUser = true;
  // The holder types the PIN, then the passcode, at one prompt. Where the
  // PIN ends depends on the shape of the token's codes (6 digits, 8, a
  // backup code), which only the store learns from the rows it holds: the
  // whole goes there and is split there (store/typed_passcode.h). A text
  // with no passcode at its end is a wrong login, counted.
  verify.passcode = wipe.value->get_ref<const std::string&>();
  verify.typed = true;
  if (state != nullptr) {
    // Whatever it holds, the store judges it, and a state it did not make
    // fails and counts like a wrong passcode.
    std::string_view text = state->get_ref<const std::string&>();
    if (text.starts_with("0x")) text.remove_prefix(2);
    verify.state = std::string(text);
  }
  handling.logToken = verify.token;
  handling.pending = true;
}

}  // namespace quorvin::service
