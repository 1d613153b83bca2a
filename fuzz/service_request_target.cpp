// Target (d): the verification service's request handling, from a request as
// the HTTP layer hands it over (method, path, content type, authorization,
// body) to the answer, through a real token store. The input is text:
//
//   line 1  "T METHOD" (a TCP listener: the secret is required) or "U METHOD"
//   line 2  the path
//   line 3  the Content-Type header's value
//   line 4  the Authorization header's value
//   rest    the body; beyond the service's cap it counts as too large
//
// Invariants: the status is one the contract documents, every answer is
// JSON (or, from /metrics, Prometheus text; empty with 204), a verification's
// answer names a result of the contract, and nothing leaks (LeakSanitizer).
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "service/routes.h"
#include "store/verification.h"

namespace quorvin::fuzz {
namespace {

using namespace quorvin::service;

// The client secret the inputs may present.
constexpr char kFuzzClientSecret[] = "fuzz-client-secret-0123456789";
// The seed of the store's one token, "alice".
constexpr uint8_t kFuzzSeedByte = 0x5A;
constexpr int64_t kFuzzClock = 1700000000;

struct ServiceUnderTest {
  Metrics metrics;
  SharedSecrets secrets;
  store::Store store{};
  bool ready = false;
  int64_t now = kFuzzClock;
  store::ThrottlePolicy policy;
};

// One service and store per process, closed and removed at exit.
ServiceUnderTest* instance = nullptr;
char folder[] = "/tmp/quorvin-fuzz-service-XXXXXX";

void closeService() {
  store::closeStore(instance->store);
  delete instance;
  instance = nullptr;
  std::filesystem::remove_all(folder);
}

ServiceUnderTest& service() {
  if (instance != nullptr) return *instance;
  instance = [] {
    auto* s = new ServiceUnderTest;
    auto key = std::make_shared<KeyHolder>();
    key->keys.current = fuzzKey();
    s->secrets.key = key;
    auto secret = std::make_shared<ClientSecret>();
    // The digest the service keeps, made the way loadClientSecret makes it.
    Sha256Context context;
    sha256Init(context);
    sha256Update(context, reinterpret_cast<const uint8_t*>(kFuzzClientSecret),
                 sizeof kFuzzClientSecret - 1);
    sha256Final(context, secret->digest);
    s->secrets.clientSecret = secret;
    s->policy = store::kDefaultThrottlePolicy;

    std::string error;
    if (mkdtemp(folder) == nullptr) return s;
    if (!store::openStore(std::string(folder) + "/store.db", store::StoreAccess::kCreate,
                          &key->keys.current, s->store, error))
      return s;
    uint8_t plaintext[kRecordPlaintextSize] = {};
    std::memset(plaintext + kSeedOffset, kFuzzSeedByte, kRecordSeedSize);
    TokenRecord record = readTokenRecord(plaintext);
    char text[kRecordTextSize];
    sealRecord(key->keys.current, kFuzzClock, plaintext, text, record);
    std::size_t existing = 0;
    s->ready = store::insertTokens(s->store, key->keys.current,
                                   {store::TokenEntry{"alice", text, store::initialState(record)}},
                                   existing, error) == store::StoreStatus::kOk;
    return s;
  }();
  std::atexit(closeService);
  return *instance;
}

std::string_view takeLine(std::string_view& input) {
  const auto end = input.find('\n');
  const std::string_view line = input.substr(0, end);
  input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
  return line;
}

bool documentedStatus(int status) {
  // The contract's statuses, and those the FreeRADIUS endpoint maps results to.
  for (const int allowed : {200, 204, 400, 401, 403, 404, 405, 413, 415, 503})
    if (status == allowed) return true;
  return false;
}

}  // namespace

int runServiceRequestInput(const uint8_t* data, std::size_t size) {
  ServiceUnderTest& s = service();
  QUORVIN_FUZZ_REQUIRE(s.ready);
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string_view first = takeLine(input);
  const RouteContext context{&s.metrics, &s.secrets};
  HttpRequest request;
  const bool overTcp = !first.empty() && first[0] == 'T';
  request.method = first.size() > 2 ? first.substr(2) : std::string_view();
  request.path = takeLine(input);
  request.contentType = takeLine(input);
  const std::string_view authorization = takeLine(input);
  // What the HTTP layer does with the head, then with the body: it keeps at
  // most the route's cap and remembers that there was more.
  request.head = readRequestHead(context, request.method, request.path, authorization, overTcp);
  request.bodyTooLarge = input.size() > request.head.bodyLimit;
  request.body = input.substr(0, request.head.bodyLimit);

  Handling handling;
  handleRequest(context, request, handling);
  HttpResponse response = handling.response;
  if (handling.pending) {
    QUORVIN_FUZZ_REQUIRE(handling.format != nullptr);
    // What a batcher worker does with a batch of one.
    ++s.now;
    const Clock clock = fixedClock(&s.now);
    runBatch(s.store, s.secrets.key->ring(), clock, s.policy, {handling.job.get()});
    wipeRequest(handling.job->request);
    response = handling.format(handling.job->outcome);
    const bool contractResult = request.path == "/v1/verify" || request.path == "/v1/sync";
    const bool confirmation = request.path == "/v1/enrol/confirm";
    if ((contractResult || confirmation) && response.status == 200) {
      const auto body = nlohmann::json::parse(response.body, nullptr, false);
      QUORVIN_FUZZ_REQUIRE(body.is_object() && body.contains("result"));
      const std::string result = body["result"].get<std::string>();
      // A login is never answered "confirmed" or "expired"; a confirmation
      // never "accepted"; only a login carries on to the next passcode, and
      // always with a state to send back.
      const bool nextPasscode = request.path == "/v1/verify" && result == "next_passcode" &&
                                body.contains("state") && body["state"].is_string();
      QUORVIN_FUZZ_REQUIRE(result == "rejected" || result == "refused" || result == "unknown" ||
                           result == "damaged" || (contractResult && result == "accepted") ||
                           (confirmation && (result == "confirmed" || result == "expired")) ||
                           nextPasscode);
    }
  }
  QUORVIN_FUZZ_REQUIRE(documentedStatus(response.status));
  if (std::string_view(response.contentType) == kJsonContentType && response.status != 204) {
    const auto body = nlohmann::json::parse(response.body, nullptr, false);
    QUORVIN_FUZZ_REQUIRE(body.is_object());
    // A malformed request is told what was wrong.
    const int status = response.status;
    if (status == 400 || status == 404 || status == 405 || status == 413 || status == 415)
      QUORVIN_FUZZ_REQUIRE(body.contains("error"));
  }
  return response.status;
}

}  // namespace quorvin::fuzz
