// Commands on a token's record: issue, import, export, code and inspect.
#include <cstring>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "oath/oath_record_envelope.h"
#include "tools/cli/context.h"
#include "tools/cli/secret_input.h"
#include "src/passcode/passcode_generator.h"
#include "src/primitives/hex.h"
#include "src/primitives/secure.h"
#include "src/record/record_envelope.h"
#include "store/export_line.h"
#include "store/random_bytes.h"
#include "store/token_kind.h"
#include "store/user_row.h"

namespace quorvin::tool {
namespace {

const char kWrongKeyMessage[] =
    "the store's records do not open under this record key; nothing was added";

// readOpened reads |token|'s record from the store and opens it, or fails.
int readOpened(ToolContext& context, const RecordKey& key, Store& store, const std::string& token,
               OpenedRecord& opened, TokenRow& row) {
  std::string error;
  switch (readBoundRecord(store, key, token, row, opened, error)) {
    case StoreStatus::kOk: return kExitOk;
    case StoreStatus::kNotFound: return fail(context, "unknown token " + token);
    case StoreStatus::kDamaged:
      return fail(context, damagedRowMessage(token));
    default: return fail(context, error);
  }
}

}  // namespace

// The commands on standard OATH tokens run in the program that links their
// codes (ToolContext::oath).
int runOath(ToolContext& context, const Arguments& args) {
  if (context.oath == nullptr) return fail(context, "this program does not run OATH tokens");
  return context.oath(context, args);
}

int runIssue(ToolContext& context, const Arguments& args) {
  if (const std::string* kind = args.value("kind"); kind != nullptr && *kind != "quorvin")
    return runOath(context, args);
  for (const char* oathOnly : {"digits", "algorithm", "period", "seed-format"})
    if (args.has(oathOnly))
      return fail(context, std::string("--") + oathOnly + " is for --kind totp or hotp");
  const std::string& token = args.positional[0];
  if (!isValidTokenId(token))
    return fail(context, "not a valid token id: " + token + " (" + kTokenIdRule + ")");

  struct Issued {
    OpenedRecord opened;
    char seedHex[2 * kRecordSeedSize + 1];
    char out[kRecordTextSize];
  } issued{};
  ScopedWipe<Issued> wipe(issued);
  LoadedKeys keys;
  OpenedRecord& opened = issued.opened;
  std::string error;
  bool seedGiven = false;
  if (!seedFromArguments(args, std::cin, opened.plaintext + kSeedOffset, seedGiven, error))
    return fail(context, error);
  if (!seedGiven && !store::randomBytes(opened.plaintext + kSeedOffset, kRecordSeedSize))
    return fail(context, "the operating system's random source failed");

  const std::string* user = args.value("user");
  const std::string* label = args.value("label");
  if (user != nullptr && !isValidTokenId(*user))
    return fail(context, "not a valid user name: " + *user + " (" + kTokenIdRule + ")");
  if (label != nullptr && !isValidLabel(*label))
    return fail(context, "a label holds 1 to " + std::to_string(kLongestLabel) +
                             " bytes and no control character");
  if (args.has("replace") && (user != nullptr || label != nullptr))
    return fail(context, "a replaced token keeps its user and label (assign and label change them)");
  if (!loadKeys(context, keys, error)) return fail(context, error);
  Store store;
  if (!openContextStore(context, StoreAccess::kCreate, &keys.current, store, error))
    return fail(context, error);

  // Usage state and the bytes the library does not interpret start at zero.
  opened.record = readTokenRecord(opened.plaintext);
  sealRecord(keys.current, context.now(), opened.plaintext, issued.out, opened.record);
  const bool replace = args.has("replace");
  TokenState state = initialState(opened.record);
  if (user != nullptr) state.owner = *user;
  if (label != nullptr) state.label = *label;
  std::size_t existing;
  const StoreStatus status =
      replace ? replaceToken(store, keys.current, token, issued.out, error, {}, keys.ring().previous)
              : insertTokens(store, keys.current,
                             {TokenEntry{token, issued.out, state}},
                             existing, error, keys.ring().previous);
  switch (status) {
    case StoreStatus::kOk: break;
    case StoreStatus::kExists:
      return fail(context, "token " + token + " already exists (--replace gives it a new seed)");
    case StoreStatus::kNotFound: return fail(context, "unknown token " + token);
    case StoreStatus::kWrongKey: return fail(context, kWrongKeyMessage);
    default: return fail(context, error);
  }
  std::fprintf(context.out, "%s %s\n", replace ? "replaced" : "issued", token.c_str());
  if (user != nullptr) std::fprintf(context.out, "user %s\n", user->c_str());
  // A seed the operator gave is theirs already: it is not shown again.
  if (!seedGiven) {
    hexEncodeUpper(issued.seedHex, opened.plaintext + kSeedOffset, kRecordSeedSize);
    std::fprintf(context.out, "seed %s\n", issued.seedHex);
  }
  return kExitOk;
}

// Every import runs where every kind of record opens (ToolContext::oath):
// export lines may hold OATH tokens' records as well as Quorvin's.
int runImport(ToolContext& context, const Arguments& args) {
  return context.oath != nullptr ? context.oath(context, args) : runImportHere(context, args);
}

int runImportHere(ToolContext& context, const Arguments& args) {
  if (const std::string* format = args.value("format"); format != nullptr && *format != "export")
    return fail(context, "--format " + *format + " is read by the OATH tokens' program");
  if (args.has("user") || args.has("psk-file"))
    return fail(context, "--user and --psk-file go with --format of another system's file");
  std::ifstream file;
  std::istream* in = &std::cin;
  const std::string source = args.positional.empty() ? "-" : args.positional[0];
  if (source != "-") {
    file.open(source);
    if (!file) return fail(context, "cannot read " + source);
    in = &file;
  }
  LoadedKeys keys;
  const RecordKey& key = keys.current;
  std::string error;
  if (!loadKeys(context, keys, error)) return fail(context, error);

  std::vector<TokenEntry> entries;
  std::vector<int> lineOf;
  std::set<std::string> seen;
  std::vector<UserRow> users;
  std::vector<int> userLineOf;
  std::set<std::string> seenUsers;
  std::string line;
  for (int number = 1; std::getline(*in, line); ++number) {
    std::istringstream first(line);
    std::string word;
    if (!(first >> word) || word[0] == '#') continue;
    const std::string where = "line " + std::to_string(number) + ": ";
    const std::string nothing = "; nothing imported";
    if (isUserLine(line)) {
      UserRow user;
      if (!parseUserLine(line, user, error)) return fail(context, where + error + nothing);
      if (!seenUsers.insert(user.name).second)
        return fail(context, where + "user " + user.name + " appears twice" + nothing);
      users.push_back(std::move(user));
      userLineOf.push_back(number);
      continue;
    }
    ImportLine parsed;
    if (!parseImportLine(line, parsed, error)) return fail(context, where + error + nothing);
    if (!isValidTokenId(parsed.token))
      return fail(context, where + "not a valid token id" + nothing);
    if (!seen.insert(parsed.token).second)
      return fail(context, where + "token " + parsed.token + " appears twice" + nothing);
    if (!isCanonicalRecordText(parsed.recordText))
      return fail(context, where +
                               "the record is not a record text (408 characters of Base64 as "
                               "the sealer writes them)" +
                               nothing);
    if (parsed.recordText.starts_with(oath::kOathRecordPrefix)) {
      // An OATH token's record opens by its own kind; its state is the
      // line's, with nothing taken from the record.
      const TokenRow probe{parsed.token, parsed.recordText, {}, {}};
      if (!tokenKindOf(probe).opens(key, parsed.recordText))
        return fail(context, where + "the record does not open under the record key" + nothing);
      if (!parsed.replayFloor)
        return fail(context, where + "an OATH token's line must give its floor" + nothing);
      entries.push_back(TokenEntry{parsed.token, parsed.recordText, stateOf(parsed, TokenRecord{})});
      lineOf.push_back(number);
      continue;
    }
    OpenedRecord opened;
    ScopedWipe<OpenedRecord> wipe(opened);
    if (!openRecordText(key, parsed.recordText, opened))
      return fail(context, where + "the record does not open under the record key" + nothing);
    entries.push_back(TokenEntry{parsed.token, parsed.recordText, stateOf(parsed, opened.record)});
    lineOf.push_back(number);
  }
  if (in->bad()) return fail(context, "cannot read " + source);

  Store store;
  if (!openContextStore(context, StoreAccess::kCreate, &key, store, error))
    return fail(context, error);
  std::size_t existing;
  switch (insertTokens(store, key, entries, existing, error, keys.ring().previous, &users)) {
    case StoreStatus::kOk: break;
    case StoreStatus::kExists:
      if (existing >= entries.size())
        return fail(context, "line " + std::to_string(userLineOf[existing - entries.size()]) +
                                 ": user " + users[existing - entries.size()].name +
                                 " is already in the store; nothing imported");
      return fail(context, "line " + std::to_string(lineOf[existing]) + ": token " +
                               entries[existing].token +
                               " is already in the store; nothing imported");
    case StoreStatus::kWrongKey: return fail(context, kWrongKeyMessage);
    case StoreStatus::kDamaged:
      return fail(context, "line " + std::to_string(lineOf[existing]) +
                               ": the record is not a record text; nothing imported");
    default: return fail(context, error);
  }
  std::fprintf(context.out, "imported %s\n",
               counted(static_cast<long long>(entries.size()), "token", "tokens").c_str());
  return kExitOk;
}

int runExport(ToolContext& context, const Arguments& args) {
  Store store;
  std::string error;
  if (!openContextStore(context, StoreAccess::kRead, nullptr, store, error))
    return fail(context, error);
  std::vector<TokenRow> rows;
  if (args.positional.empty()) {
    if (!listTokens(store, rows, error)) return fail(context, error);
  }
  for (const std::string& token : args.positional) {
    TokenRow row;
    switch (readToken(store, token, row, error)) {
      case StoreStatus::kOk: break;
      case StoreStatus::kNotFound: return fail(context, "unknown token " + token);
      default: return fail(context, error);
    }
    rows.push_back(std::move(row));
  }
  std::string lines;
  for (const TokenRow& row : rows) {
    std::string line;
    if (!exportLine(row, line, error))
      return fail(context, "token " + row.token + ": " + error + "; nothing exported");
    lines += line + "\n";
  }
  // The users' rows (their PIN, failure count and backup codes' digests):
  // every one for a whole export, those of the tokens' owners otherwise.
  std::vector<UserRow> users;
  if (!listUsers(store, users, error)) return fail(context, error);
  std::set<std::string> owners;
  for (const TokenRow& row : rows)
    owners.insert(row.state.owner.empty() ? row.token : row.state.owner);
  for (const UserRow& user : users) {
    if (!args.positional.empty() && owners.count(user.name) == 0) continue;
    std::string line;
    if (!exportUserLine(user, line, error))
      return fail(context, "user " + user.name + ": " + error + "; nothing exported");
    lines += line + "\n";
  }
  // The lines are as sensitive as the store: --out makes a file only its
  // owner reads, where a shell's redirection would follow the umask.
  if (const std::string* out = args.value("out"); out != nullptr) {
    if (!writeNewPrivateFile(*out, lines, error)) return fail(context, error);
    std::fprintf(context.err, "quorvin export: wrote %s to %s\n",
                 counted(static_cast<long long>(rows.size()), "token", "tokens").c_str(),
                 out->c_str());
    return kExitOk;
  }
  std::fputs(lines.c_str(), context.out);
  return kExitOk;
}

int passcodesFor(ToolContext& context, const RecordKey& key, Store& store, const std::string& token,
                 int64_t time, int64_t firstOffset, int count, std::vector<std::string>& codes) {
  struct Seeded {
    OpenedRecord opened;
    char seedHex[2 * kRecordSeedSize + 1];
  } seeded;
  ScopedWipe<Seeded> wipe(seeded);
  TokenRow row;
  if (const int status = readOpened(context, key, store, token, seeded.opened, row);
      status != kExitOk)
    return status;
  const int64_t first = time / 60 + firstOffset;
  if (first < 0 || first + count - 1 > INT32_MAX)
    return fail(context, "no passcode exists for that time and offset");
  hexEncodeUpper(seeded.seedHex, seeded.opened.plaintext + kSeedOffset, kRecordSeedSize);
  for (int i = 0; i < count; ++i) {
    char text[kPasscodeTextSize];
    generatePasscode(text, seeded.seedHex, static_cast<int32_t>(first + i), 0);
    codes.emplace_back(text);
  }
  return kExitOk;
}

int runCode(ToolContext& context, const Arguments& args) {
  int64_t time = context.now();
  int64_t offset = 0;
  if (const std::string* at = args.value("at"); at != nullptr && !parseTime(*at, time))
    return fail(context,
                "--at wants epoch seconds or an ISO 8601 UTC time like 2024-05-01T12:00:00Z");
  // Time steps (minutes) run from 0 to INT32_MAX: the offset must stay inside.
  const int64_t earliest = -(time / 60), latest = int64_t{INT32_MAX} - time / 60;
  if (const std::string* text = args.value("offset");
      text != nullptr && !parseInteger(*text, earliest, latest, offset))
    return fail(context, "--offset wants a whole number of minutes from " +
                             std::to_string(earliest) + " to " + std::to_string(latest) +
                             " at that time");

  RecordKey key;
  ScopedWipe<RecordKey> wipeKey(key);
  std::string error;
  if (!loadKey(context, key, error)) return fail(context, error);
  Store store;
  if (!openContextStore(context, StoreAccess::kRead, nullptr, store, error))
    return fail(context, error);
  // A standard OATH token's code is made where its hash is linked.
  if (TokenRow row; readToken(store, args.positional[0], row, error) == StoreStatus::kOk &&
                    row.recordText.starts_with(oath::kOathRecordPrefix))
    return runOath(context, args);
  std::vector<std::string> codes;
  if (const int status =
          passcodesFor(context, key, store, args.positional[0], time, offset, 1, codes);
      status != kExitOk)
    return status;
  std::fprintf(context.out, "%s\n", codes[0].c_str());
  return kExitOk;
}

int runInspect(ToolContext& context, const Arguments& args) {
  const std::string& token = args.positional[0];
  RecordKey key;
  ScopedWipe<RecordKey> wipeKey(key);
  std::string error;
  if (!loadKey(context, key, error)) return fail(context, error);
  Store store;
  if (!openContextStore(context, StoreAccess::kRead, nullptr, store, error))
    return fail(context, error);
  OpenedRecord opened;
  ScopedWipe<OpenedRecord> wipe(opened);
  TokenRow row;
  if (const int status = readOpened(context, key, store, token, opened, row);
      status != kExitOk)
    return status;

  ThrottlePolicy policy;
  if (!loadThrottlePolicy(policy, error)) return fail(context, error);
  const TokenRecord& r = opened.record;
  // The replay rule accepts only token time steps after this one.
  const int64_t lastStep = r.lastMatchTime / 60 + int64_t{r.drift};
  // One reading: a second tick between two would move the time shown.
  const int64_t now = context.now();
  const int64_t refused = secondsRefused(policy, row.state.throttle, now);
  const Enrolment& enrolment = row.state.enrolment;

  if (args.has("json")) {
    const auto when = [](int64_t seconds) {
      return seconds == 0 ? nlohmann::json(nullptr) : nlohmann::json(formatTime(seconds));
    };
    const nlohmann::json out{
        {"token", token},
        {"drift", r.drift},
        {"accepted", r.acceptCount},
        {"last_accepted", when(r.lastAcceptTime)},
        {"rejected", r.rejectCount},
        {"last_rejected", when(r.lastRejectTime)},
        {"last_match", when(r.lastMatchTime)},
        {"last_token_step", r.lastMatchTime == 0 ? nlohmann::json(nullptr) : nlohmann::json(lastStep)},
        {"replay_floor", row.state.replayFloor},
        {"disabled", row.state.disabled},
        {"failures", row.state.throttle.failures},
        {"refused_until", refused > 0 ? nlohmann::json(formatTime(now + refused)) : nlohmann::json(nullptr)},
        {"pending", enrolment.pending()},
        {"enrol_expires", when(enrolment.expires)},
        {"confirmed_at", when(enrolment.confirmedAt)},
        {"pin", row.state.pin.set()},
        {"pin_changed", when(row.state.pin.changedAt)},
        {"user", row.state.owner.empty() ? token : row.state.owner},
        {"label", row.state.label.empty() ? nlohmann::json(nullptr) : nlohmann::json(row.state.label)},
    };
    std::fprintf(context.out, "%s\n", out.dump(2).c_str());
    return kExitOk;
  }

  const auto when = [](int64_t seconds) {
    return seconds == 0 ? std::string("never") : formatTime(seconds);
  };
  std::fprintf(context.out, "token              %s\n", token.c_str());
  std::fprintf(context.out, "user               %s%s\n",
               row.state.owner.empty() ? token.c_str() : row.state.owner.c_str(),
               row.state.owner.empty() ? " (its own)" : "");
  std::fprintf(context.out, "label              %s\n",
               row.state.label.empty() ? "none" : row.state.label.c_str());
  std::fprintf(context.out, "drift              %d time steps\n", r.drift);
  std::fprintf(context.out, "accepted           %llu\n",
               static_cast<unsigned long long>(r.acceptCount));
  std::fprintf(context.out, "last accepted      %s\n", when(r.lastAcceptTime).c_str());
  std::fprintf(context.out, "rejected           %llu\n",
               static_cast<unsigned long long>(r.rejectCount));
  std::fprintf(context.out, "last rejected      %s\n", when(r.lastRejectTime).c_str());
  std::fprintf(context.out, "last match         %s\n", when(r.lastMatchTime).c_str());
  if (r.lastMatchTime == 0) {
    std::fprintf(context.out, "last token step    none\n");
  } else {
    std::fprintf(context.out, "last token step    %lld (%s)\n", static_cast<long long>(lastStep),
                 formatTime(lastStep * 60).c_str());
  }
  // The store's own guard, which an older record text cannot move back.
  std::fprintf(context.out, "replay floor       %lld\n",
               static_cast<long long>(row.state.replayFloor));
  std::fprintf(context.out, "disabled           %s\n", row.state.disabled ? "yes" : "no");
  std::fprintf(context.out, "failures           %lld\n",
               static_cast<long long>(row.state.throttle.failures));
  if (refused > 0) {
    std::fprintf(context.out, "refused until      %s (unlock clears it)\n",
                 formatTime(now + refused).c_str());
  } else {
    std::fprintf(context.out, "refused until      not refused\n");
  }
  if (enrolment.pending()) {
    std::fprintf(context.out, "pending            yes, until %s%s\n",
                 formatTime(enrolment.expires).c_str(),
                 now >= enrolment.expires ? " (expired: deleted at its next attempt)" : "");
  } else {
    std::fprintf(context.out, "pending            no\n");
  }
  std::fprintf(context.out, "confirmed          %s\n", when(enrolment.confirmedAt).c_str());
  std::fprintf(context.out, "PIN                %s\n", row.state.pin.set() ? "set" : "none");
  std::fprintf(context.out, "PIN changed        %s\n", when(row.state.pin.changedAt).c_str());
  return kExitOk;
}

}  // namespace quorvin::tool
