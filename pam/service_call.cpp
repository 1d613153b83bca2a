#include "pam/service_call.h"

#include <cstring>
#include <nlohmann/json.hpp>

#include "pam/curl_exchange.h"
#include "pam/http_exchange.h"
#include "src/primitives/private_file.h"

namespace quorvin::pam {
namespace {

constexpr size_t kMaxSecret = 512;
constexpr char kBearerPrefix[] = "Authorization: Bearer ";

// The client secret, read from its file into a wiped buffer.
struct ClientSecret {
  ClientSecret() = default;
  ~ClientSecret() { wipeMemory(header, sizeof header); }
  ClientSecret(const ClientSecret&) = delete;
  ClientSecret& operator=(const ClientSecret&) = delete;
  // "Authorization: Bearer SECRET", ready for the request.
  char header[sizeof kBearerPrefix + kMaxSecret] = {};
};

// readClientSecret loads the secret from |path| into |secret| under the
// private-file rules that the service applies to its own copy and the tool
// to the record key, and wants it printable ASCII without spaces, so it
// cannot break the header it goes into.
bool readClientSecret(const std::string& path, ClientSecret& secret, std::string& problem) {
  char* const text = secret.header + sizeof kBearerPrefix - 1;
  std::size_t size = 0;
  const PrivateFileStatus status = readPrivateFile(path.c_str(), text, kMaxSecret - 1, size);
  if (status != PrivateFileStatus::kRead) {
    problem = "the secret file " + path + " " + privateFileStatusText(status);
    return false;
  }
  while (size > 0 && (text[size - 1] == '\n' || text[size - 1] == '\r')) text[--size] = '\0';
  bool printable = size > 0;
  for (size_t i = 0; i < size && printable; ++i) printable = text[i] > ' ' && text[i] < 0x7f;
  if (!printable) {
    wipeMemory(secret.header, sizeof secret.header);
    problem = "the secret file " + path + " does not hold one line of printable characters";
    return false;
  }
  memcpy(secret.header, kBearerPrefix, sizeof kBearerPrefix - 1);
  return true;
}

ServiceAnswer unavailable(std::string problem, long httpStatus = 0) {
  ServiceAnswer answer;
  answer.httpStatus = httpStatus;
  answer.problem = std::move(problem);
  return answer;
}

ServiceAnswer failedWith(Verdict verdict, std::string problem, long httpStatus = 0) {
  ServiceAnswer answer = unavailable(std::move(problem), httpStatus);
  answer.verdict = verdict;
  return answer;
}

// outsideContract is a 200 whose body the contract does not define.
ServiceAnswer outsideContract(std::string problem) {
  return failedWith(Verdict::kFailed, std::move(problem), 200);
}

// The body of either form: the passcode as |code| (copied as it stands, or
// escaped with |escapeCode|) under |codeField|, then the PIN and the state.
bool buildBody(std::string_view tokenId, std::string_view codeField, std::string_view code,
               bool escapeCode, bool hashed, RequestBody& body, const PinText* pin,
               std::string_view state, const LoginOrigin& origin) {
  // The token id and the origin are no secret: the JSON library may copy
  // them where it likes.
  const auto encoded = [](std::string_view text) {
    return nlohmann::json(std::string(text)).dump(-1, ' ', true,
                                                  nlohmann::json::error_handler_t::replace);
  };
  std::string beforePasscode = encoded(tokenId);
  const std::pair<const char*, const std::string*> fields[] = {
      {",\"pam_service\":", &origin.service},
      {",\"pam_rhost\":", &origin.rhost},
      {",\"pam_tty\":", &origin.tty}};
  for (const auto& [name, value] : fields)
    if (!value->empty()) beforePasscode += name + encoded(*value);
  // The login name, after the token= mapping, is a user: every token it
  // owns is tried; a name that owns none is the token of that name.
  const std::string_view head = "{\"user\":";
  const std::string_view tail = hashed ? "\",\"hashed\":true" : "\"";
  const std::string_view pinHead = ",\"pin\":\"";
  wipeMemory(body.text, sizeof body.text);
  body.size = 0;
  if (code.empty()) return false;
  size_t size = 0;
  const auto put = [&body, &size](std::string_view part) {
    if (part.size() >= sizeof body.text - size) return false;
    memcpy(body.text + size, part.data(), part.size());
    size += part.size();
    return true;
  };
  // The PIN's characters as JSON string content; a PIN holds no control
  // characters (PinText), so quotes and backslashes are all there is to
  // escape.
  const auto putPin = [&put](std::string_view text) {
    for (const char c : text) {
      const char escaped[2] = {'\\', c};
      const bool special = c == '"' || c == '\\';
      if (!put(special ? std::string_view(escaped, 2) : std::string_view(&c, 1))) return false;
    }
    return true;
  };
  const bool withPin = pin != nullptr && !pin->empty();
  const bool built = put(head) && put(beforePasscode) && put(",\"") && put(codeField) &&
                     put("\":\"") && (escapeCode ? putPin(code) : put(code)) && put(tail) &&
                     (!withPin || (put(pinHead) && putPin(pin->view()) && put("\""))) &&
                     (state.empty() || (put(",\"state\":\"") && put(state) && put("\""))) &&
                     put("}");
  if (!built) {
    wipeMemory(body.text, sizeof body.text);
    return false;
  }
  body.size = size;
  return true;
}

}  // namespace

bool buildVerifyBody(std::string_view tokenId, const PasscodeText& passcode, bool hashed,
                     RequestBody& body, const PinText* pin, std::string_view state,
                     const LoginOrigin& origin) {
  return buildBody(tokenId, "passcode", passcode.view(), false, hashed, body, pin, state, origin);
}

bool buildTypedBody(std::string_view tokenId, const TypedText& typed, RequestBody& body,
                    std::string_view state, const LoginOrigin& origin) {
  // A typed text holds no control characters (TypedText): quotes and
  // backslashes are all there is to escape, as in a PIN.
  return buildBody(tokenId, "typed", typed.view(), true, false, body, nullptr, state, origin);
}

ServiceAnswer readVerifyAnswer(long httpStatus, std::string_view text) {
  // Only a service that cannot verify now is unavailable; one that refused
  // the request has judged it, and the login fails.
  const std::string status = "(" + std::to_string(httpStatus) + ")";
  if (httpStatus == 0) return unavailable("no answer came");
  if (httpStatus >= 500 && httpStatus <= 599)
    return unavailable("the service cannot verify now " + status, httpStatus);
  switch (httpStatus) {
    case 200: break;
    case 400: return failedWith(Verdict::kFailed, "the service refused the request as malformed " + status, httpStatus);
    case 401: return failedWith(Verdict::kFailed, "the service did not take the client secret " + status, httpStatus);
    default:
      return failedWith(Verdict::kFailed, "the service answered HTTP status " + std::to_string(httpStatus),
                        httpStatus);
  }
  const nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return outsideContract("the service's answer is not a JSON object");
  const auto result = json.find("result");
  if (result == json.end() || !result->is_string()) return outsideContract("the service's answer has no result");
  static constexpr struct {
    const char* name;
    Verdict verdict;
  } kResults[] = {
      {"accepted", Verdict::kAccepted}, {"rejected", Verdict::kRejected}, {"refused", Verdict::kRefused},
      {"unknown", Verdict::kUnknown},   {"damaged", Verdict::kDamaged},
  };
  const std::string& name = result->get_ref<const std::string&>();
  if (name == "next_passcode") {
    // The state goes back into a request body as it stands: only a bounded
    // run of lowercase hexadecimal digits is taken.
    const auto state = json.find("state");
    if (state == json.end() || !state->is_string())
      return outsideContract("the service's next_passcode answer has no state");
    const std::string& stateText = state->get_ref<const std::string&>();
    const bool hex = !stateText.empty() && stateText.size() <= kMaxStateLength &&
                     stateText.find_first_not_of("0123456789abcdef") == std::string::npos;
    if (!hex) return outsideContract("the service's next_passcode state is not one the module sends back");
    ServiceAnswer answer;
    answer.verdict = Verdict::kNextPasscode;
    answer.httpStatus = httpStatus;
    answer.state = stateText;
    return answer;
  }
  for (const auto& row : kResults) {
    if (name != row.name) continue;
    ServiceAnswer answer;
    answer.verdict = row.verdict;
    answer.httpStatus = httpStatus;
    const auto retry = json.find("retry_after");
    if (row.verdict == Verdict::kRefused && retry != json.end() && retry->is_number_integer() &&
        retry->get<long long>() >= 0 && retry->get<long long>() < (1LL << 40))
      answer.retryAfter = static_cast<long>(retry->get<long long>());
    return answer;
  }
  return outsideContract("the service's answer has an unknown result");
}

ServiceAnswer callVerify(const ModuleConfig& config, const RequestBody& body) {
  const bool overTcp = config.endpoint.unixSocket.empty();
  ClientSecret secret;
  std::string problem;
  if (overTcp && !config.secretFile.empty() && !readClientSecret(config.secretFile, secret, problem))
    return failedWith(Verdict::kModuleError, problem);
  const long timeoutMs = config.timeoutSeconds * 1000;
  const HttpReply reply =
      config.endpoint.https
          ? exchangeOverHttps(config.endpoint, config.caFile, body, secret.header, timeoutMs)
          : exchangeDirect(config.endpoint, body, secret.header, timeoutMs);
  if (reply.status == 0) return failedWith(reply.failure, reply.problem);
  return readVerifyAnswer(reply.status, reply.body);
}

}  // namespace quorvin::pam
