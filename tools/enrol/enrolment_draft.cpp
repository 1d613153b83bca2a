#include "tools/enrol/enrolment_draft.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "src/primitives/secure.h"
#include "src/record/record_envelope.h"
#include "src/record/token_record.h"
#include "store/random_bytes.h"
#include "tools/enrol/activation_code.h"
#include "tools/enrol/enrol_link.h"

namespace quorvin::enrol {
namespace {

// isLoopbackHttp says whether an http:// URL names a loopback host: localhost,
// 127.0.0.0/8 or [::1], with or without a port, and no user part.
bool isLoopbackHttp(const std::string& url) {
  const std::string rest = url.substr(std::strlen("http://"));
  const std::string authority = rest.substr(0, rest.find_first_of("/?"));
  if (authority.find('@') != std::string::npos) return false;
  std::string host = authority;
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = host.find(']');
    if (close == std::string::npos) return false;
    const std::string after = host.substr(close + 1);
    if (!after.empty() && after.front() != ':') return false;
    host = host.substr(1, close - 1);
    in6_addr v6{};
    return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
  }
  host = host.substr(0, host.find(':'));
  if (host == "localhost") return true;
  in_addr v4{};
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

// What the seed passes through, wiped on every way out.
struct Secrets {
  store::OpenedRecord opened;
  uint8_t seed[kSeedBytes];
  char out[kRecordTextSize];
};

}  // namespace

EnrolmentDraft::~EnrolmentDraft() {
  secureWipe(shownCode.data(), shownCode.size());
  secureWipe(link.data(), link.size());
}

bool draftEnrolment(const RecordKey& key, int64_t now, const std::string& appUrl, int64_t expires,
                    EnrolmentDraft& draft, std::string& error) {
  Secrets s{};
  ScopedWipe<Secrets> wipe(s);
  if (!store::randomBytes(s.seed, sizeof s.seed)) {
    error = "the operating system's random source failed";
    return false;
  }
  struct WipedText {
    std::string text;
    ~WipedText() { secureWipe(text.data(), text.size()); }
  } normalisedCode;
  std::string& normalised = normalisedCode.text;
  if (!makeActivationCode(draft.shownCode) ||
      !normaliseActivationCode(draft.shownCode, normalised)) {
    error = "the operating system's random source failed";
    return false;
  }
  std::string payload;
  if (!sealLinkPayload(s.seed, normalised, {draft.token, draft.label, expires, now},
                       kLinkIterations, payload, error))
    return false;
  draft.link = appUrl + kLinkMarker + payload;
  std::memcpy(s.opened.plaintext + kSeedOffset, s.seed, sizeof s.seed);
  s.opened.record = readTokenRecord(s.opened.plaintext);
  sealRecord(key, now, s.opened.plaintext, s.out, s.opened.record);
  draft.recordText.assign(s.out, kRecordTextLength);
  draft.state = store::initialState(s.opened.record);
  draft.state.enrolment = store::Enrolment{expires, 0};
  draft.state.owner = draft.owner;
  // The name the soft token shows is the help desk's label too.
  if (!draft.label.empty() && draft.label != draft.token) draft.state.label = draft.label;
  return true;
}

bool checkAppUrl(const std::string& url, std::string& error) {
  const bool web = url.rfind("https://", 0) == 0 || url.rfind("http://", 0) == 0;
  bool plain = true;
  for (const char c : url)
    if (static_cast<unsigned char>(c) <= ' ' || c == '#' || c == 0x7f || c == '"' || c == '<' ||
        c == '>')
      plain = false;
  if (!web || !plain) {
    error = "the soft token address must be an http:// or https:// URL without spaces or '#'";
    return false;
  }
  // The app needs a secure origin (its camera, its service worker, WebCrypto):
  // plain http:// is one only on this machine's own loopback addresses.
  if (url.rfind("http://", 0) == 0 && !isLoopbackHttp(url)) {
    error = "the soft token must be served over https:// (browsers give the app its crypto, camera and "
            "offline copy only on a secure origin); http:// is taken for loopback addresses only";
    return false;
  }
  return true;
}

bool validLabel(const std::string& label) {
  if (label.size() > kLongestLabel) return false;
  for (const char c : label)
    if (static_cast<unsigned char>(c) < ' ' || c == 0x7f) return false;
  return true;
}

}  // namespace quorvin::enrol
