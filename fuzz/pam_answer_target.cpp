// Target (e): the PAM module reading the service's answer, from the bytes on
// the connection (cut into reads of the sizes the input chooses) through the
// HTTP reader to the verdict. The input is:
//
//   byte 0  the largest read, 1 to 256 bytes (0 stands for 256)
//   rest    what the service sent, then the end of the stream
//
// Invariants: an answer's body stays within its bound; a verdict that names
// one of the service's results comes only from a whole HTTP answer with
// status 200 whose body is a JSON object naming that result; "unavailable"
// only from no answer or a 5xx, anything else being a failed login; and
// nothing leaks.
#include <nlohmann/json.hpp>
#include <string>

#include "fuzz_support.h"
#include "pam/http_exchange.h"
#include "pam/outcome.h"
#include "pam/service_call.h"

namespace quorvin::fuzz {

int runPamAnswerInput(const uint8_t* data, std::size_t size) {
  using namespace quorvin::pam;
  Reader in{data, size};
  const uint8_t first = in.u8();
  const std::size_t largestRead = first == 0 ? 256 : first;
  AnswerReader reader;
  const char* bytes = reinterpret_cast<const char*>(in.rest());
  std::size_t left = in.remaining();
  bool readable = true;
  while (readable && !reader.complete() && left > 0) {
    const std::size_t chunk = left < largestRead ? left : largestRead;
    readable = reader.feed(bytes, chunk);
    bytes += chunk;
    left -= chunk;
  }
  if (readable && !reader.complete()) reader.feed(bytes, 0);
  const HttpReply reply = reader.takeReply();
  QUORVIN_FUZZ_REQUIRE(reply.body.size() <= kMaxAnswerBody);
  QUORVIN_FUZZ_REQUIRE(reply.status != 0 || !reply.problem.empty());
  const ServiceAnswer answer = readVerifyAnswer(reply.status, reply.body);
  if (answer.verdict == Verdict::kUnavailable)
    QUORVIN_FUZZ_REQUIRE(reply.status == 0 || (reply.status >= 500 && reply.status <= 599));
  QUORVIN_FUZZ_REQUIRE(answer.verdict != Verdict::kModuleError);
  if (answer.verdict != Verdict::kUnavailable && answer.verdict != Verdict::kFailed) {
    QUORVIN_FUZZ_REQUIRE(reply.status == 200);
    const nlohmann::json json = nlohmann::json::parse(reply.body, nullptr, false);
    QUORVIN_FUZZ_REQUIRE(json.is_object() && json.contains("result") && json["result"].is_string());
    const std::string result = json["result"].get<std::string>();
    QUORVIN_FUZZ_REQUIRE(result == verdictName(answer.verdict));
  }
  return static_cast<int>(answer.verdict);
}

}  // namespace quorvin::fuzz
