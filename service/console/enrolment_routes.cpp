// The console's enrolments: a lost device replaced (the token's new seed,
// as `enrol --replace` gives it) and bulk enrolment from a list. The link,
// its QR code and the activation code are in the one answer that makes
// them, and nowhere else: not in the store (which holds the sealed seed
// only), an event, a log line or a later answer. The page shows the link
// first and the code on a screen of its own.
#include <sstream>

#include "service/console/console_call.h"
#include "service/console/device_routes.h"
#include "settings/program_clock.h"
#include "src/primitives/secure.h"
#include "store/enrolment.h"
#include "store/token_id.h"
#include "tools/enrol/enrol_list.h"
#include "tools/enrol/enrolment_draft.h"
#include "tools/enrol/qr_encode.h"

namespace quorvin::service::console {
namespace {

// The QR code's modules, a row of '1' (dark) and '0' a string, for the page
// to draw; the quiet zone is the page's.
Json qrRows(const enrol::QrMatrix& matrix) {
  Json rows = Json::array();
  for (int y = 0; y < matrix.size; ++y) {
    std::string row(static_cast<std::size_t>(matrix.size), '0');
    for (int x = 0; x < matrix.size; ++x)
      if (matrix.at(x, y)) row[static_cast<std::size_t>(x)] = '1';
    rows.push_back(std::move(row));
  }
  return {{"size", matrix.size}, {"quiet_zone", enrol::kQuietZone}, {"rows", rows}};
}

// A JSON value that held a secret: its strings wiped before it is freed.
void wipeJson(Json& value) {
  if (value.is_string()) {
    std::string& text = value.get_ref<std::string&>();
    secureWipe(text.data(), text.size());
  } else if (value.is_structured()) {
    for (Json& inner : value) wipeJson(inner);
  }
}

// replySecret answers |body|, which holds an activation code or a link,
// wiping its copies here; every answer's text is wiped once it is sent.
void replySecret(Call& call, Json& body) {
  reply(call.answer, 200, body);
  wipeJson(body);
}

bool haveAppUrl(Call& call) {
  if (!call.context.softTokenUrl.empty()) return true;
  call.outcome = "no soft token address";
  refuse(call.answer, 503,
         "the service has no soft token address: start it with --app-url URL (or "
         "QUORVIN_SOFT_TOKEN_URL)");
  return false;
}

}  // namespace

void replaceDevice(Call& call) {
  if (!tokenSegment(call) || !haveAppUrl(call)) return;
  const store::KeyRing ring = call.key.ring();
  store::TokenRow row;
  std::string label;
  if (!readSegmentToken(call, row, label)) return;
  std::string error;
  // The holder's new device has no name for the token yet: it takes the
  // help desk's label, or the token id.
  enrol::EnrolmentDraft draft;
  draft.token = call.segment;
  draft.label = label.empty() || !enrol::validLabel(label) ? call.segment : label;
  const int64_t now = readClock(call.context.clock);
  const int64_t expires = now + kConsoleEnrolmentHours * 3600;
  if (!enrol::draftEnrolment(*ring.current, now, call.context.softTokenUrl, expires, draft,
                             error)) {
    storeDone(call, store::StoreStatus::kError, "token");
    return;
  }
  enrol::QrMatrix matrix;
  if (!enrol::encodeQr(draft.link, matrix)) {
    call.outcome = "failed";
    refuse(call.answer, 500, "the link does not fit in a QR code");
    return;
  }
  if (!storeDone(call,
                 store::replaceToken(call.store, *ring.current, call.segment, draft.recordText,
                                     error, draft.state.enrolment, ring.previous),
                 "token"))
    return;
  Json body{{"token", draft.token},
            {"label", draft.label},
            {"expires", settings::formatTime(expires)},
            {"link", draft.link},
            {"qr", qrRows(matrix)},
            {"activation_code", draft.shownCode}};
  replySecret(call, body);
}

void bulkEnrol(Call& call) {
  BodyFields fields;
  if (!bodyFields(call, {"list"}, fields) || !haveAppUrl(call)) return;
  std::istringstream text(fields["list"]);
  std::vector<enrol::ListLine> lines;
  enrol::readEnrolList(text, lines);
  call.target = std::to_string(lines.size()) + (lines.size() == 1 ? " line" : " lines");
  if (lines.empty() || lines.size() > kBulkEnrolLines) {
    call.outcome = "malformed";
    refuse(call.answer, 400,
           "list: from 1 to " + std::to_string(kBulkEnrolLines) + " tokens a request");
    return;
  }
  const store::KeyRing ring = call.key.ring();
  const int64_t now = readClock(call.context.clock);
  const int64_t expires = now + kConsoleEnrolmentHours * 3600;
  std::string error;
  // Enrolments that expired unconfirmed leave first, as enrol's do: their
  // ids may be enrolled again.
  std::vector<std::string> wiped;
  if (!store::wipeExpiredEnrolments(call.store, *ring.current, now, wiped, error)) {
    storeDone(call, store::StoreStatus::kError, "token");
    return;
  }
  Json results = Json::array();
  std::size_t enrolled = 0;
  for (const enrol::ListLine& line : lines) {
    Json result{{"line", line.number}, {"token", line.token}};
    std::string outcome;
    enrol::EnrolmentDraft draft;
    draft.token = line.token;
    draft.label = line.label;
    draft.owner = line.owner;
    if (!line.problem.empty()) {
      outcome = "refused";
      result["problem"] = line.problem;
    } else if (!enrol::draftEnrolment(*ring.current, now, call.context.softTokenUrl, expires,
                                      draft, error)) {
      outcome = "failed";
      result["problem"] = "the enrolment could not be made";
    } else {
      std::size_t existing = 0;
      switch (store::insertTokens(call.store, *ring.current,
                                  {store::TokenEntry{draft.token, draft.recordText, draft.state}},
                                  existing, error, ring.previous)) {
        case store::StoreStatus::kOk:
          outcome = "done";
          ++enrolled;
          result["link"] = draft.link;
          result["activation_code"] = draft.shownCode;
          result["expires"] = settings::formatTime(expires);
          break;
        case store::StoreStatus::kExists:
          outcome = "exists";
          result["problem"] = "the token exists already (replace its device instead)";
          break;
        case store::StoreStatus::kWrongKey:
          outcome = "damaged";
          result["problem"] = "the store's records do not open under the service's key";
          break;
        default:
          outcome = "failed";
          result["problem"] = "the store is unavailable";
          break;
      }
    }
    result["outcome"] = outcome;
    // Each token's own event, as the single routes write theirs.
    if (isValidTokenId(line.token))
      appendEvent(call.context, call.store, call.request,
                  store::ConsoleAction{call.account.name, store::roleName(call.account.role),
                                       "enrol", "token " + line.token},
                  line.token, outcome);
    results.push_back(std::move(result));
  }
  call.outcome = std::to_string(enrolled) + " enrolled, " +
                 std::to_string(lines.size() - enrolled) + " not";
  Json body{{"results", std::move(results)}, {"enrolled", enrolled}};
  replySecret(call, body);
}

}  // namespace quorvin::service::console
