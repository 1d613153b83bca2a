// enrol, run in the enrolment program: new pending tokens with their links,
// QR codes and activation codes, one at a time or in bulk, a new enrolment
// for a lost device, and confirmations.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "settings/environment.h"
#include "src/primitives/secure.h"
#include "src/record/record_envelope.h"
#include "store/day_confirmation.h"
#include "store/enrolment.h"
#include "store/token_id.h"
#include "tools/cli/context.h"
#include "tools/cli/secret_input.h"
#include "tools/enrol/activation_code.h"
#include "tools/enrol/enrol_link.h"
#include "tools/enrol/enrol_list.h"
#include "tools/enrol/enrolment_draft.h"
#include "tools/enrol/qr_image.h"

namespace quorvin::tool {
namespace {

using enrol::QrMatrix;

constexpr int64_t kDefaultExpiryHours = 24;
constexpr int64_t kLongestExpiryHours = 720;
constexpr int kPngScale = 8;               // pixels per module
constexpr std::size_t kPasscodeLineLimit = 256;

using Enrolling = enrol::EnrolmentDraft;

// appUrl is where the links point: --app-url, else QUORVIN_SOFT_TOKEN_URL.
bool appUrl(const Arguments& args, std::string& url, std::string& error) {
  if (const std::string* given = args.value("app-url"); given != nullptr) {
    url = *given;
  } else if (const char* set = settingValue(Setting::kSoftTokenUrl); set != nullptr) {
    url = set;
  }
  // An --app-url given with an empty value ends here too: the setting is consulted only when the
  // option is absent.
  if (url.empty()) {
    error = std::string("no soft token address: give --app-url URL or set ") +
            settingName(Setting::kSoftTokenUrl) +
            " to where the soft token is served (https://host/path/)";
    return false;
  }
  return enrol::checkAppUrl(url, error);
}

// Sets |hours| to 24 when --expires is absent. Given, it must be a whole number from 1 to 720 (30
// days), so 0 and 721 both fail with the range in |error|.
bool expiryHours(const Arguments& args, int64_t& hours, std::string& error) {
  hours = kDefaultExpiryHours;
  if (const std::string* text = args.value("expires");
      text != nullptr && !parseInteger(*text, 1, kLongestExpiryHours, hours)) {
    error = "--expires wants a whole number of hours from 1 to " +
            std::to_string(kLongestExpiryHours);
    return false;
  }
  return true;
}

// prepare draws a seed and an activation code for |item| and seals its
// record and its link; the seed is wiped before it returns.
bool prepare(ToolContext& context, const RecordKey& key, const std::string& url, int64_t expires,
             Enrolling& item, std::string& error) {
  // |expires| comes from the caller, which also prints it, so the time shown to the operator is
  // the one the draft was made with.
  return enrol::draftEnrolment(key, context.now(), url, expires, item, error);
}

bool endsWith(const std::string& path, const char* ending) {
  const std::size_t n = std::strlen(ending);
  // The size test comes first because path.size() - n would wrap for a path shorter than the
  // ending. It is strict, so a bare ".png" fails while "a.png" passes. The comparison is case
  // sensitive: "a.PNG" is not an image name here.
  return path.size() > n && path.compare(path.size() - n, n, ending) == 0;
}

bool hasImageEnding(const std::string& path) {
  return endsWith(path, ".png") || endsWith(path, ".svg");
}

// qrFile writes the holder's image: the code of the link, and beneath it
// the holder's label and what to do with it.
bool qrFile(const std::string& path, const Enrolling& item, std::string& error) {
  QrMatrix matrix;
  if (!enrol::encodeQr(item.link, matrix)) {
    error = "the link does not fit in a QR code";
    return false;
  }
  // An item without a label, such as a replacement made without --label, is captioned with its
  // token id, so the image still says which token it belongs to.
  const enrol::QrCaption caption{item.label.empty() ? item.token : item.label, enrol::kQrInstruction};
  std::string image;
  if (endsWith(path, ".svg")) {
    image = enrol::svgQr(matrix, &caption);
  } else if (!endsWith(path, ".png")) {
    error = "the QR code file must end in .png or .svg: " + path;
    return false;
  } else if (!enrol::pngQr(matrix, kPngScale, image, &caption)) {
    error = "cannot make the PNG image";
    return false;
  }
  return writeNewPrivateFile(path, image, error);
}

// sweepExpired wipes the enrolments that expired unconfirmed, so that their
// seeds leave the store even when nobody tries them again, and names them.
bool sweepExpired(ToolContext& context, const RecordKey& key, Store& store,
                  std::vector<std::string>& wiped, std::string& error) {
  // A failed sweep fails the whole opening, so no enrolment goes ahead on a store whose expired
  // rows could not be dealt with.
  if (!wipeExpiredEnrolments(store, key, context.now(), wiped, error)) return false;
  for (const std::string& token : wiped)
    warn(context, "the enrolment of " + token + " expired unconfirmed; its token is deleted");
  return true;
}

// Used by enrolOne and enrolMany when the store answers kWrongKey. "Nothing was added" holds for
// the files too, since enrolMany removes its own before it reports this.
const char kWrongKey[] = "the store's records do not open under this record key; nothing was added";


// openForEnrolment loads the record key, opens (or creates) the store and
// wipes the enrolments that expired unconfirmed, named in |wiped|.
bool openForEnrolment(ToolContext& context, RecordKey& key, Store& store,
                      std::vector<std::string>& wiped, std::string& error) {
  // The order matters: opening the store and sweeping it both take the key, and the sweep needs
  // the open store. The first step to fail stops the rest and leaves its reason in |error|.
  return loadKey(context, key, error) &&
         openContextStore(context, StoreAccess::kCreate, &key, store, error) &&
         sweepExpired(context, key, store, wiped, error);
}

// Enrols or re-enrols one token. Everything that the command line alone can get wrong is checked
// before the key is loaded and the store opened; then the draft is made, the row written, and only
// after that are the link and the activation code printed.
int enrolOne(ToolContext& context, const Arguments& args) {
  const std::string& token = args.positional[0];
  if (args.positional.size() != 1 || args.has("from") || args.has("out-dir"))
    return fail(context, "usage: quorvin enrol TOKEN [--label TEXT] [--expires HOURS] ...");
  if (!isValidTokenId(token))
    return fail(context, "not a valid token id: " + token + " (" + kTokenIdRule + ")");
  std::string url, error;
  int64_t hours = 0;
  if (!appUrl(args, url, error) || !expiryHours(args, hours, error)) return fail(context, error);
  // A replacement without --label carries no label: the holder's app keeps
  // the name it shows for the token (the holder's own, perhaps) rather than
  // taking the token id over it.
  const bool keepLabel = args.has("replace") && !args.has("label");
  Enrolling item;
  item.token = token;
  // Three cases: the text of --label when given, nothing for a replacement without it, and the
  // token id for a new token. "enrol alice-phone" is labelled alice-phone; "enrol alice-phone
  // --replace" carries an empty label.
  item.label = args.has("label") ? *args.value("label") : keepLabel ? "" : token;
  if (!enrol::validLabel(item.label))
    return fail(context, "--label wants at most 64 bytes of text without control characters");
  if (const std::string* user = args.value("user"); user != nullptr) {
    if (!isValidTokenId(*user))
      return fail(context, "not a valid user name: " + *user + " (" + kTokenIdRule + ")");
    // replaceToken below is handed only the record and the enrolment, no owner, so a --user
    // accepted together with --replace would have no effect.
    if (args.has("replace"))
      return fail(context, "a replaced token keeps its user (assign changes it)");
    item.owner = *user;
  }
  const std::string* qrOut = args.value("qr-out");
  if (qrOut != nullptr && !hasImageEnding(*qrOut))
    return fail(context, "--qr-out wants a file ending in .png or .svg: " + *qrOut);
  // Refused before anything is enrolled; the file is still made new, never
  // over one that appears in between.
  if (qrOut != nullptr && access(qrOut->c_str(), F_OK) == 0)
    return fail(context, *qrOut + " exists; nothing enrolled");

  RecordKey key;
  // Declared right after the key, so that each return below wipes it, the failing ones included.
  ScopedWipe<RecordKey> wipeKey(key);
  Store store;
  std::vector<std::string> wiped;
  if (!openForEnrolment(context, key, store, wiped, error)) return fail(context, error);
  // The period starts once the store is open, not when the command was typed. With the default of
  // 24 hours this adds 86400 seconds.
  const int64_t expires = context.now() + hours * 3600;
  if (!prepare(context, key, url, expires, item, error)) return fail(context, error);

  // A token whose enrolment has just expired is enrolled anew, replaced or not.
  const bool replace =
      args.has("replace") && std::find(wiped.begin(), wiped.end(), token) == wiped.end();
  // For --replace on a token that the sweep has just deleted, |replace| is false and the token is
  // inserted, because there is no row left to replace. |existing| is where insertTokens reports a
  // clashing entry; with a single entry the message can name |token| directly.
  std::size_t existing = 0;
  const StoreStatus status =
      replace ? replaceToken(store, key, token, item.recordText, error, item.state.enrolment)
              : insertTokens(store, key, {TokenEntry{token, item.recordText, item.state}},
                             existing, error);
  // Each status but kOk returns here, before anything is printed, so no link or activation code is
  // handed out for a token that the store did not take.
  switch (status) {
    case StoreStatus::kOk: break;
    case StoreStatus::kExists:
      return fail(context, "token " + token + " already exists (--replace gives it a new seed)");
    case StoreStatus::kNotFound: return fail(context, "unknown token " + token);
    case StoreStatus::kWrongKey: return fail(context, kWrongKey);
    default: return fail(context, error);
  }
  std::fprintf(context.out, "%s %s: pending until %s\n", replace ? "re-enrolled" : "enrolled",
               token.c_str(), formatTime(expires).c_str());
  std::fprintf(context.out, "link: %s\n", item.link.c_str());
  // The token is in the store by now, so a failed image only warns. Returning a failure would
  // suggest that nothing was enrolled, and would hold back the activation code printed below.
  if (qrOut != nullptr && !qrFile(*qrOut, item, error))
    warn(context, error + "; the link above is the whole enrolment");
  // The QR code is drawn only on a terminal; output sent to a file or a pipe keeps to its plain
  // lines. A link too long for a code is passed over quietly, as it has already been printed in
  // full.
  if (isatty(fileno(context.out)) == 1) {
    QrMatrix matrix;
    if (enrol::encodeQr(item.link, matrix))
      std::fprintf(context.out, "\n%s\n", enrol::terminalQr(matrix).c_str());
  }
  // The only place where a single enrolment shows its activation code. The link's seed cannot be
  // opened without it, so this line must be reached whatever became of the image.
  std::fprintf(context.out,
               "activation code (hand it over apart from the link): %s\n", item.shownCode.c_str());
  return kExitOk;
}

// privateDirectory makes |dir| (0700), or accepts an existing one that is
// this user's and closed to others.
bool privateDirectory(const std::string& dir, std::string& error) {
  // Creating first and looking afterwards leaves no gap between a check and the creation. mkdir
  // makes one level only, so a missing parent directory ends in the error below.
  if (mkdir(dir.c_str(), 0700) == 0) return true;
  if (errno != EEXIST) {
    error = "cannot create " + dir + ": " + std::strerror(errno);
    return false;
  }
  struct stat st{};
  // lstat does not follow links, so a symbolic link fails the directory test even when it points
  // to a suitable directory. The mask 077 covers the group's and others' permissions: 0700 leaves
  // 0 and passes, 0750 leaves 050 and is refused.
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
      (st.st_mode & 077) != 0) {
    error = dir + " exists and is not a directory of this user's closed to others (mode 0700)";
    return false;
  }
  return true;
}

// Enrols a whole list or none of it. The list is checked to its end before the store is opened,
// every draft is made before the first file, and every file is written before the one insertTokens
// call that adds the tokens. Keep that order: each stage relies on having nothing later to take
// back.
int enrolMany(ToolContext& context, const Arguments& args) {
  if (!args.positional.empty() || !args.has("out-dir") || args.has("replace") ||
      args.has("qr-out") || args.has("label"))
    return fail(context, "usage: quorvin enrol --from FILE --out-dir DIR [--expires HOURS] [--app-url URL]");
  // Both options are present: runEnrolHere comes here only for --from, and the check above insists
  // on --out-dir.
  const std::string source = *args.value("from");
  const std::string dir = *args.value("out-dir");
  std::string url, error;
  int64_t hours = 0;
  if (!appUrl(args, url, error) || !expiryHours(args, hours, error)) return fail(context, error);

  std::ifstream file(source);
  if (!file) return fail(context, "cannot read " + source);
  std::vector<enrol::ListLine> lines;
  if (!enrol::readEnrolList(file, lines)) return fail(context, "cannot read " + source);
  std::vector<Enrolling> items;
  items.reserve(lines.size());
  for (const enrol::ListLine& line : lines) {
    // A bad line is carried in its own entry, while a false from readEnrolList stands for a failed
    // read. The first problem stops the command with its line number, before any key is loaded.
    if (!line.problem.empty())
      return fail(context, "line " + std::to_string(line.number) + ": " + line.problem +
                               "; nothing enrolled");
    Enrolling& item = items.emplace_back();
    item.token = line.token;
    item.label = line.label;
    item.owner = line.owner;
  }
  if (items.empty()) return fail(context, source + " names no token; nothing enrolled");

  RecordKey key;
  ScopedWipe<RecordKey> wipeKey(key);
  Store store;
  std::vector<std::string> wiped;
  if (!openForEnrolment(context, key, store, wiped, error)) return fail(context, error);
  // Made only after the key and the store have opened, so that a failure there does not leave a
  // new, empty directory behind.
  if (!privateDirectory(dir, error)) return fail(context, error);
  // One time for the whole batch: the summary's lines and the closing message all quote it.
  const int64_t expires = context.now() + hours * 3600;
  std::vector<TokenEntry> entries;
  for (Enrolling& item : items) {
    if (!prepare(context, key, url, expires, item, error)) return fail(context, error);
    // Entries are added in the order of |items|, and the index that insertTokens reports through
    // |existing| is looked up in this vector.
    entries.push_back(TokenEntry{item.token, item.recordText, item.state});
  }

  // The files first: should one fail, those written are removed and no
  // token is added; once the tokens are in, every file is there.
  std::vector<std::string> written;
  // Captures |written| by reference, so it sees paths added later. A path is added only after its
  // write succeeded: a file that was there before, and made the write fail, is therefore not
  // deleted. The directory itself stays.
  const auto undo = [&written]() {
    for (const std::string& path : written) unlink(path.c_str());
  };
  std::string summary =
      "# token, label, pending until, QR code, link file; activation codes are in\n"
      "# activation-codes.txt, to be handed over through another channel than the link\n";
  std::string codes = "# token  activation code\n";
  for (const Enrolling& item : items) {
    const std::string linkFile = dir + "/" + item.token + ".link";
    for (const char* ending : {".png", ".svg"}) {
      const std::string image = dir + "/" + item.token + ending;
      // The comma operator runs undo() first and then returns the exit status that fail() gives.
      if (!qrFile(image, item, error)) return undo(), fail(context, error + "; nothing enrolled");
      written.push_back(image);
    }
    if (!writeNewPrivateFile(linkFile, item.link + "\n", error))
      return undo(), fail(context, error + "; nothing enrolled");
    written.push_back(linkFile);
    summary += item.token + "\t" + item.label + "\t" + formatTime(expires) + "\t" + item.token +
               ".png\t" + item.token + ".link\n";
    codes += item.token + "  " + item.shownCode + "\n";
  }
  // The pairs hold references to |summary| and |codes|, not copies. With std::string as the second
  // type, the loop would work on another copy of the activation codes, which the secureWipe of
  // |codes| would not reach.
  for (const auto& [name, content] :
       {std::pair<const char*, const std::string&>{"summary.txt", summary},
        std::pair<const char*, const std::string&>{"activation-codes.txt", codes}}) {
    const std::string path = dir + "/" + name;
    if (!writeNewPrivateFile(path, content, error)) {
      secureWipe(codes.data(), codes.size());
      return undo(), fail(context, error + "; nothing enrolled");
    }
    written.push_back(path);
  }
  secureWipe(codes.data(), codes.size());

  std::size_t existing = 0;
  const StoreStatus status = insertTokens(store, key, entries, existing, error);
  // Placed before the switch so that every failing branch returns with the files already removed.
  // Otherwise links and codes would remain for tokens that are not in the store.
  if (status != StoreStatus::kOk) undo();
  switch (status) {
    case StoreStatus::kOk: break;
    case StoreStatus::kExists:
      return fail(context, "token " + entries[existing].token +
                               " already exists (enrol --replace gives it a new seed); nothing "
                               "enrolled");
    case StoreStatus::kWrongKey: return fail(context, kWrongKey);
    default: return fail(context, error);
  }
  std::fprintf(context.out, "enrolled %s, pending until %s; files in %s:\n",
               counted(static_cast<long long>(items.size()), "token", "tokens").c_str(),
               formatTime(expires).c_str(), dir.c_str());
  std::fprintf(context.out,
               "  TOKEN.png, TOKEN.svg    the QR code with the holder's label beneath, for each holder\n"
               "  TOKEN.link              the link, for each holder\n"
               "  summary.txt             who was enrolled, and until when\n"
               "  activation-codes.txt    the activation codes: send them through another\n"
               "                          channel than the links\n");
  return kExitOk;
}

// Confirms a pending token with a passcode from standard input; the literal "-" is required, so a
// passcode given as an argument gets the usage message. The status tells whether the attempt could
// be run at all, and report.result tells how it came out.
int confirm(ToolContext& context, const Arguments& args) {
  if (args.positional.size() != 2 || args.positional[1] != "-")
    return fail(context, "usage: quorvin enrol --confirm TOKEN - (the passcode on standard input)");
  const std::string& token = args.positional[0];
  std::string passcode;
  ScopedTextWipe wipePasscode(passcode);
  // Read before the keys are loaded and the store is opened, so neither is held while a person is
  // still typing.
  if (std::string why;
      !readOneLine(std::cin, stdinIsTerminal(), kPasscodeLineLimit, passcode, why))
    return fail(context, "PASSCODE -: " + why);
  ThrottlePolicy policy;
  LoadedKeys keys;
  Store store;
  std::string error;
  if (!openToVerify(context, policy, keys, store, error)) return fail(context, error);
  // Two passcodes on the line, the one shown and the next one, confirm a
  // phone whose clock is off by up to a day (store/day_confirmation.h); a
  // single one may be typed as two groups of four.
  std::string first, next, extra;
  ScopedTextWipe wipeFirst(first);
  ScopedTextWipe wipeNext(next);
  std::istringstream words(passcode);
  // "12345678 23456789" is a pair. "1234 5678" is not, as each word has only four characters, and
  // three words are not either; in both cases the whole line goes to verifyAttempt as one
  // passcode.
  const bool pair = (words >> first >> next) && !(words >> extra) && first.size() >= 8 &&
                    next.size() >= 8;
  // A third word may be passcode text as well, and |extra| has no ScopedTextWipe of its own.
  secureWipe(extra.data(), extra.size());
  Attempt attempt{ExportKind::kLogin, attemptPasscode(passcode), false, 0};
  // The attempt has the same export kind as a login, so this flag is what marks it as a
  // confirmation.
  attempt.confirmation = true;
  AttemptReport report;
  // Both calls fill the same |report| and |error|, so the handling below serves one passcode and
  // two alike.
  const StoreStatus status =
      pair ? confirmAcrossTheDay(store, token, attemptPasscode(first), attemptPasscode(next),
                                 keys.ring(), context.clock(), policy, KnownRow{}, nullptr, report,
                                 error)
           : verifyAttempt(store, token, attempt, keys.ring(), context.clock(), policy, report,
                           error);
  switch (status) {
    case StoreStatus::kOk: break;
    case StoreStatus::kNotFound: return fail(context, "unknown token " + token);
    default: return fail(context, error);
  }
  switch (report.result) {
    case AttemptResult::kConfirmed:
      std::fprintf(context.out, "confirmed %s\n", token.c_str());
      return kExitOk;
    case AttemptResult::kRejected:
      std::fprintf(context.out, "rejected\n");
      return kExitRejected;
    // Shares its exit status with a rejected passcode. A script that must tell them apart has to
    // read the printed line, because after this one a retry cannot succeed: the token is gone.
    case AttemptResult::kExpired:
      std::fprintf(context.out,
                   "expired: the enrolment of %s was not confirmed in time; the token is deleted "
                   "(enrol %s starts again)\n",
                   token.c_str(), token.c_str());
      return kExitRejected;
    case AttemptResult::kRefused:
      // Only the last branch prints secondsRefused: the first two refusals depend on the token's
      // state, and waiting does not lift them.
      if (report.reason == AttemptReason::kNotPending) {
        std::fprintf(context.out, "refused: %s is not waiting for a confirmation\n", token.c_str());
      } else if (report.reason == AttemptReason::kDisabled) {
        std::fprintf(context.out, "refused: the token is disabled (enable re-enables it)\n");
      } else {
        std::fprintf(context.out, "refused: too many failures, retry in %lld s\n",
                     static_cast<long long>(report.secondsRefused));
      }
      return kExitRefused;
    case AttemptResult::kAccepted:  // never a confirmation's result
    case AttemptResult::kDamaged:
    case AttemptResult::kUnknownToken:
    case AttemptResult::kNextPasscode: break;  // never offered to a confirmation
  }
  // Reached by each result that breaks out of the switch. A new AttemptResult without a case of
  // its own would also end here and be reported as a damaged row.
  return fail(context, damagedRowMessage(token));
}

}  // namespace

int runEnrolHere(ToolContext& context, const Arguments& args) {
  // A standard app's token is enrolled by the OATH tokens' program; its
  // confirmation is a login as for any token, and runs here.
  if (args.has("kind") && !args.has("confirm")) {
    if (context.oath == nullptr) return fail(context, "this program does not run OATH tokens");
    return context.oath(context, args);
  }
  // --confirm is looked at before --from, and both before the positional arguments, so the option
  // decides which function checks the rest of the line.
  if (args.has("confirm")) return confirm(context, args);
  if (args.has("from")) return enrolMany(context, args);
  // enrolOne reads positional[0] before it checks how many there are, so an empty list has to be
  // stopped here.
  if (args.positional.empty())
    return fail(context, "usage: quorvin enrol TOKEN | --from FILE --out-dir DIR | --confirm TOKEN -");
  return enrolOne(context, args);
}

}  // namespace quorvin::tool
