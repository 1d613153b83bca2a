#include "pam/service_call.h"

#include <curl/curl.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "src/primitives/private_file.h"

namespace quorvin::pam {
namespace {

// The service's answers are a few dozen bytes; a larger one is not the
// service, and the module never buffers without a bound.
constexpr size_t kMaxAnswer = 4096;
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

// Request headers; the list's copies of the secret are wiped before curl
// frees them.
struct HeaderList {
  ~HeaderList() {
    for (curl_slist* item = list; item != nullptr; item = item->next)
      wipeMemory(item->data, strlen(item->data));
    curl_slist_free_all(list);
  }
  bool add(const char* header) {
    curl_slist* grown = curl_slist_append(list, header);
    if (grown == nullptr) return false;
    list = grown;
    return true;
  }
  curl_slist* list = nullptr;
};

struct AnswerBuffer {
  std::string text;
  bool overflowed = false;
};

size_t collectAnswer(char* data, size_t size, size_t count, void* user) {
  auto* answer = static_cast<AnswerBuffer*>(user);
  const size_t bytes = size * count;
  if (answer->text.size() + bytes > kMaxAnswer) {
    answer->overflowed = true;
    return 0;  // makes curl stop with a write error
  }
  answer->text.append(data, bytes);
  return bytes;
}

// libcurl's process-wide state, taken and released around each call so that
// nothing is left behind when PAM unloads the module. Safe from several
// threads with the libcurl this module is built against (7.84 and later).
struct CurlGlobal {
  CurlGlobal() : ok(curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK) {}
  ~CurlGlobal() {
    if (ok) curl_global_cleanup();
  }
  CurlGlobal(const CurlGlobal&) = delete;
  CurlGlobal& operator=(const CurlGlobal&) = delete;
  bool ok;
};

struct EasyHandle {
  EasyHandle() : handle(curl_easy_init()) {}
  ~EasyHandle() {
    if (handle != nullptr) curl_easy_cleanup(handle);
  }
  EasyHandle(const EasyHandle&) = delete;
  EasyHandle& operator=(const EasyHandle&) = delete;
  CURL* handle;
};

ServiceAnswer unavailable(std::string problem, long httpStatus = 0) {
  ServiceAnswer answer;
  answer.httpStatus = httpStatus;
  answer.problem = std::move(problem);
  return answer;
}

}  // namespace

bool buildVerifyBody(std::string_view tokenId, const PasscodeText& passcode, bool hashed,
                     RequestBody& body) {
  // The token id is no secret: the JSON library may copy it where it likes.
  const std::string tokenJson =
      nlohmann::json(std::string(tokenId)).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  const std::string_view head = "{\"token\":";
  const std::string_view middle = ",\"passcode\":\"";
  const std::string_view tail = hashed ? "\",\"hashed\":true}" : "\"}";
  const std::string_view code = passcode.view();
  const size_t size = head.size() + tokenJson.size() + middle.size() + code.size() + tail.size();
  wipeMemory(body.text, sizeof body.text);
  body.size = 0;
  if (code.empty() || size >= sizeof body.text) return false;
  char* out = body.text;
  for (std::string_view part : {head, std::string_view(tokenJson), middle, code, tail}) {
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

  const CurlGlobal global;
  if (!global.ok) return unavailable("libcurl does not start");
  const EasyHandle easy;
  if (easy.handle == nullptr) return unavailable("libcurl does not start");
  CURL* const curl = easy.handle;

  HeaderList headers;
  if (!headers.add("Content-Type: application/json") || !headers.add("Accept: application/json") ||
      !headers.add("Expect:") || (secret.header[0] != '\0' && !headers.add(secret.header)))
    return unavailable("out of memory for the request headers");

  AnswerBuffer answer;
  const long timeoutMs = config.timeoutSeconds * 1000;
  bool set = curl_easy_setopt(curl, CURLOPT_URL, config.endpoint.verifyUrl.c_str()) == CURLE_OK;
  if (!overTcp)
    set = set && curl_easy_setopt(curl, CURLOPT_UNIX_SOCKET_PATH, config.endpoint.unixSocket.c_str()) == CURLE_OK;
  if (!config.caFile.empty()) set = set && curl_easy_setopt(curl, CURLOPT_CAINFO, config.caFile.c_str()) == CURLE_OK;
  set = set &&
        // Timeouts without SIGALRM: the module runs inside someone else's
        // process and never touches its signals.
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeoutMs) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, timeoutMs) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
        // No proxy from the daemon's environment, no redirect, no netrc: the
        // passcode goes to the configured address or nowhere.
        curl_easy_setopt(curl, CURLOPT_PROXY, "") == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED)) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_USERAGENT, "pam_quorvin") == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_POST, 1L) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.text) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size)) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collectAnswer) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer) == CURLE_OK;
  if (!set) return unavailable("libcurl does not take the request settings");

  const CURLcode code = curl_easy_perform(curl);
  if (answer.overflowed) return unavailable("the service's answer is larger than " + std::to_string(kMaxAnswer) + " bytes");
  if (code != CURLE_OK) return unavailable(std::string("the service cannot be reached: ") + curl_easy_strerror(code));
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  return readVerifyAnswer(status, answer.text);
}

}  // namespace quorvin::pam
