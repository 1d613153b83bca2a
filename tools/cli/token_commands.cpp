// Commands on a token's record: issue, import, export, code and inspect.
#include <cstring>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>

#include "cli/context.h"
#include "cli/secret_input.h"
#include "passcode/passcode_generator.h"
#include "primitives/hex.h"
#include "primitives/secure.h"
#include "record/record_envelope.h"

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
      return fail(context,
                  "the row of " + token + " is damaged, unbound or sealed under another key");
    default: return fail(context, error);
  }
}

}  // namespace

int runIssue(ToolContext& context, const Arguments& args) {
  const std::string& token = args.positional[0];
  if (!isValidTokenId(token))
    return fail(context, "not a valid token id: " + token +
                             " (1 to 128 ASCII letters and digits, and . _ @ + : - after the first)");

  struct Issued {
    OpenedRecord opened;
    char seedHex[2 * kRecordSeedSize + 1];
    RecordKey key;
    char out[kRecordTextSize];
  } issued{};
  ScopedWipe<Issued> wipe(issued);
  OpenedRecord& opened = issued.opened;
  std::string error;
  bool seedGiven = false;
  if (!seedFromArguments(args, std::cin, opened.plaintext + kSeedOffset, seedGiven, error))
    return fail(context, error);
  if (!seedGiven && !randomBytes(opened.plaintext + kSeedOffset, kRecordSeedSize))
    return fail(context, "the operating system's random source failed");

  if (!loadKey(context, issued.key, error)) return fail(context, error);
  OpenStore store;
  if (!openContextStore(context, StoreAccess::kCreate, &issued.key, store.get(), error))
    return fail(context, error);

  // Usage state and the bytes the library does not interpret start at zero.
  opened.record = readTokenRecord(opened.plaintext);
  sealRecord(issued.key, context.now(), opened.plaintext, issued.out, opened.record);
  std::size_t existing;
  switch (insertTokens(store.get(), issued.key,
                       {TokenEntry{token, issued.out, initialState(opened.record)}}, existing,
                       error)) {
    case StoreStatus::kOk: break;
    case StoreStatus::kExists: return fail(context, "token " + token + " already exists");
    case StoreStatus::kWrongKey: return fail(context, kWrongKeyMessage);
    default: return fail(context, error);
  }
  hexEncodeUpper(issued.seedHex, opened.plaintext + kSeedOffset, kRecordSeedSize);
  std::fprintf(context.out, "issued %s\nseed %s\n", token.c_str(), issued.seedHex);
  return kExitOk;
}

int runImport(ToolContext& context, const Arguments& args) {
  std::ifstream file;
  std::istream* in = &std::cin;
  const std::string source = args.positional.empty() ? "-" : args.positional[0];
  if (source != "-") {
    file.open(source);
    if (!file) return fail(context, "cannot read " + source);
    in = &file;
  }
  RecordKey key;
  ScopedWipe<RecordKey> wipeKey(key);
  std::string error;
  if (!loadKey(context, key, error)) return fail(context, error);

  std::vector<TokenEntry> entries;
  std::vector<int> lineOf;
  std::set<std::string> seen;
  std::string line;
  for (int number = 1; std::getline(*in, line); ++number) {
    std::istringstream fields(line);
    TokenEntry entry;
    std::string extra;
    if (!(fields >> entry.token) || entry.token[0] == '#') continue;
    const std::string where = "line " + std::to_string(number) + ": ";
    const std::string nothing = "; nothing imported";
    if (!(fields >> entry.recordText) || (fields >> extra))
      return fail(context, where + "expected TOKEN RECORD" + nothing);
    if (!isValidTokenId(entry.token))
      return fail(context, where + "not a valid token id" + nothing);
    if (!seen.insert(entry.token).second)
      return fail(context, where + "token " + entry.token + " appears twice" + nothing);
    OpenedRecord opened;
    ScopedWipe<OpenedRecord> wipe(opened);
    if (!openRecordText(key, entry.recordText, opened))
      return fail(context, where + "the record does not open under the record key" + nothing);
    entry.state = initialState(opened.record);
    entries.push_back(std::move(entry));
    lineOf.push_back(number);
  }
  if (in->bad()) return fail(context, "cannot read " + source);

  OpenStore store;
  if (!openContextStore(context, StoreAccess::kCreate, &key, store.get(), error))
    return fail(context, error);
  std::size_t existing;
  switch (insertTokens(store.get(), key, entries, existing, error)) {
    case StoreStatus::kOk: break;
    case StoreStatus::kExists:
      return fail(context, "line " + std::to_string(lineOf[existing]) + ": token " +
                               entries[existing].token +
                               " is already in the store; nothing imported");
    case StoreStatus::kWrongKey: return fail(context, kWrongKeyMessage);
    default: return fail(context, error);
  }
  std::fprintf(context.out, "imported %s\n",
               counted(static_cast<long long>(entries.size()), "token", "tokens").c_str());
  return kExitOk;
}

int runExport(ToolContext& context, const Arguments& args) {
  OpenStore store;
  std::string error;
  if (!openContextStore(context, StoreAccess::kRead, nullptr, store.get(), error))
    return fail(context, error);
  std::vector<TokenRow> rows;
  if (args.positional.empty()) {
    if (!listTokens(store.get(), rows, error)) return fail(context, error);
  }
  for (const std::string& token : args.positional) {
    TokenRow row;
    switch (readToken(store.get(), token, row, error)) {
      case StoreStatus::kOk: break;
      case StoreStatus::kNotFound: return fail(context, "unknown token " + token);
      default: return fail(context, error);
    }
    rows.push_back(std::move(row));
  }
  for (const TokenRow& row : rows)
    std::fprintf(context.out, "%s %s\n", row.token.c_str(), row.recordText.c_str());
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
  OpenStore store;
  if (!openContextStore(context, StoreAccess::kRead, nullptr, store.get(), error))
    return fail(context, error);
  std::vector<std::string> codes;
  if (const int status =
          passcodesFor(context, key, store.get(), args.positional[0], time, offset, 1, codes);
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
  OpenStore store;
  if (!openContextStore(context, StoreAccess::kRead, nullptr, store.get(), error))
    return fail(context, error);
  OpenedRecord opened;
  ScopedWipe<OpenedRecord> wipe(opened);
  TokenRow row;
  if (const int status = readOpened(context, key, store.get(), token, opened, row);
      status != kExitOk)
    return status;

  const TokenRecord& r = opened.record;
  const auto when = [](int64_t seconds) {
    return seconds == 0 ? std::string("never") : formatTime(seconds);
  };
  std::fprintf(context.out, "token              %s\n", token.c_str());
  std::fprintf(context.out, "drift              %d time steps\n", r.drift);
  std::fprintf(context.out, "accepted           %llu\n",
               static_cast<unsigned long long>(r.acceptCount));
  std::fprintf(context.out, "last accepted      %s\n", when(r.lastAcceptTime).c_str());
  std::fprintf(context.out, "rejected           %llu\n",
               static_cast<unsigned long long>(r.rejectCount));
  std::fprintf(context.out, "last rejected      %s\n", when(r.lastRejectTime).c_str());
  std::fprintf(context.out, "last match         %s\n", when(r.lastMatchTime).c_str());
  // The replay rule accepts only token time steps after this one.
  const int64_t lastStep = r.lastMatchTime / 60 + int64_t{r.drift};
  if (r.lastMatchTime == 0) {
    std::fprintf(context.out, "last token step    none\n");
  } else {
    std::fprintf(context.out, "last token step    %lld (%s)\n", static_cast<long long>(lastStep),
                 formatTime(lastStep * 60).c_str());
  }

  ThrottlePolicy policy;
  const ThrottleState& throttle = row.state.throttle;
  if (!loadThrottlePolicy(policy, error)) return fail(context, error);
  std::fprintf(context.out, "failures           %lld\n", static_cast<long long>(throttle.failures));
  // One reading: a second tick between two would move the time shown.
  const int64_t now = context.now();
  if (const int64_t refused = secondsRefused(policy, throttle, now); refused > 0) {
    std::fprintf(context.out, "refused until      %s (unlock clears it)\n",
                 formatTime(now + refused).c_str());
  } else {
    std::fprintf(context.out, "refused until      not refused\n");
  }
  return kExitOk;
}

}  // namespace quorvin::tool
