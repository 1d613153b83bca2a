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

}  // namespace

bool buildVerifyBody(std::string_view tokenId, const PasscodeText& passcode, bool hashed,
                     RequestBody& body, const LoginOrigin& origin) {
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
  const std::string_view head = "{\"token\":";
  const std::string_view middle = ",\"passcode\":\"";
  const std::string_view tail = hashed ? "\",\"hashed\":true}" : "\"}";
  const std::string_view code = passcode.view();
  const size_t size = head.size() + beforePasscode.size() + middle.size() + code.size() + tail.size();
  wipeMemory(body.text, sizeof body.text);
  body.size = 0;
  if (code.empty() || size >= sizeof body.text) return false;
  char* out = body.text;
  for (std::string_view part : {head, std::string_view(beforePasscode), middle, code, tail}) {
    memcpy(out, part.data(), part.size());
    out += part.size();
  }
  body.size = size;
  return true;
}

ServiceAnswer readVerifyAnswer(long httpStatus, std::string_view text) {
  switch (httpStatus) {
    case 200: break;
    case 401: return unavailable("the service did not take the client secret (401)", httpStatus);
    case 503: return unavailable("the service cannot verify now (503)", httpStatus);
    default:
      return unavailable("the service answered HTTP status " + std::to_string(httpStatus), httpStatus);
  }
  const nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return unavailable("the service's answer is not a JSON object", 200);
  const auto result = json.find("result");
  if (result == json.end() || !result->is_string()) return unavailable("the service's answer has no result", 200);
  static constexpr struct {
    const char* name;
    Verdict verdict;
  } kResults[] = {
      {"accepted", Verdict::kAccepted}, {"rejected", Verdict::kRejected}, {"refused", Verdict::kRefused},
      {"unknown", Verdict::kUnknown},   {"damaged", Verdict::kDamaged},
  };
  const std::string& name = result->get_ref<const std::string&>();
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
  return unavailable("the service's answer has an unknown result", 200);
}

ServiceAnswer callVerify(const ModuleConfig& config, const RequestBody& body) {
  const bool overTcp = config.endpoint.unixSocket.empty();
  ClientSecret secret;
  std::string problem;
  if (overTcp && !config.secretFile.empty() && !readClientSecret(config.secretFile, secret, problem))
    return unavailable(problem);
  const long timeoutMs = config.timeoutSeconds * 1000;
  const HttpReply reply =
      config.endpoint.https
          ? exchangeOverHttps(config.endpoint, config.caFile, body, secret.header, timeoutMs)
          : exchangeDirect(config.endpoint, body, secret.header, timeoutMs);
  if (reply.status == 0) return unavailable(reply.problem);
  return readVerifyAnswer(reply.status, reply.body);
}

}  // namespace quorvin::pam
