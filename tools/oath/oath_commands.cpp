// The tool's commands on standard OATH tokens, run by quorvin-oath, the
// program quorvin hands them over to (their codes need libcrypto, the
// importers libxml2 and liburiparser, none of which the tool loads): issue
// and enrol a TOTP or HOTP token, show its code, and import other systems'
// token files.
#include <unistd.h>

#include <uriparser/Uri.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "oath/hotp.h"
#include "oath/import_google_authenticator.h"
#include "oath/import_otpauth.h"
#include "oath/import_pskc.h"
#include "oath/import_usersfile.h"
#include "oath/oath_token_kind.h"
#include "oath/secret_codecs.h"
#include "oath/totp.h"
#include "settings/environment.h"
#include "settings/number_text.h"
#include "src/primitives/secure.h"
#include "store/backup_codes.h"
#include "store/pin.h"
#include "store/random_bytes.h"
#include "store/row_binding.h"
#include "store/token_id.h"
#include "store/user_row.h"
#include "tools/cli/context.h"
#include "tools/cli/secret_input.h"
#include "tools/enrol/qr_image.h"

namespace quorvin::tool {
namespace {

using oath::OathAlgorithm;
using oath::OathKind;
using oath::OathRecord;

constexpr std::size_t kSecretLineLimit = 256;
constexpr int64_t kDefaultEnrolHours = 24;
constexpr int64_t kLongestEnrolHours = 720;

// tokenKindFrom reads --kind, --digits, --algorithm and --period into a
// record's kind and parameters.
bool tokenKindFrom(const Arguments& args, OathRecord& record, std::string& error) {
  const std::string* kind = args.value("kind");
  if (kind == nullptr || (*kind != "totp" && *kind != "hotp")) {
    error = "--kind wants totp or hotp";
    return false;
  }
  record.kind = *kind == "totp" ? OathKind::kTotp : OathKind::kHotp;
  if (const std::string* digits = args.value("digits")) {
    if (*digits != "6" && *digits != "8") {
      error = "--digits wants 6 or 8";
      return false;
    }
    record.parameters.digits = *digits == "6" ? 6 : 8;
  }
  if (const std::string* name = args.value("algorithm")) {
    const auto algorithm = oath::algorithmNamed(*name);
    if (!algorithm) {
      error = "--algorithm wants sha1, sha256 or sha512";
      return false;
    }
    record.parameters.algorithm = *algorithm;
  }
  if (const std::string* period = args.value("period")) {
    int64_t seconds = 0;
    if (record.kind == OathKind::kHotp) {
      error = "--period is for TOTP tokens; an HOTP token counts its codes";
      return false;
    }
    if (!settings::parseInteger(*period, 1, oath::kMaxPeriod, seconds)) {
      error = "--period wants seconds from 1 to " + std::to_string(oath::kMaxPeriod);
      return false;
    }
    record.parameters.period = static_cast<int32_t>(seconds);
  }
  return true;
}

std::size_t hashSize(OathAlgorithm algorithm) {
  switch (algorithm) {
    case OathAlgorithm::kSha1: return 20;
    case OathAlgorithm::kSha256: return 32;
    case OathAlgorithm::kSha512: return 64;
  }
  return 20;
}

// secretFrom reads the secret --seed - gives on standard input (hexadecimal,
// or Base32 with --seed-format base32), else draws one of the hash's size.
bool secretFrom(const Arguments& args, OathRecord& record, bool& given, std::string& error) {
  given = false;
  const std::string* seed = args.value("seed");
  const std::string* format = args.value("seed-format");
  if (format != nullptr && *format != "hex" && *format != "base32") {
    error = "--seed-format wants hex or base32";
    return false;
  }
  if (seed == nullptr) {
    if (format != nullptr) {
      error = "--seed-format goes with --seed -";
      return false;
    }
    record.secretSize = static_cast<uint8_t>(hashSize(record.parameters.algorithm));
    if (!store::randomBytes(record.secret, record.secretSize)) {
      error = "the operating system's random source failed";
      return false;
    }
    return true;
  }
  if (*seed != "-") {
    error = "--seed wants - (the secret on standard input): a secret on the command line could "
            "be read by every local user";
    return false;
  }
  std::string line;
  ScopedTextWipe wipe(line);
  if (!readOneLine(std::cin, stdinIsTerminal(), kSecretLineLimit, line, error)) {
    error = "--seed -: " + error;
    return false;
  }
  const bool base32 = format != nullptr && *format == "base32";
  const auto size = base32 ? oath::decodeBase32Secret(line, record.secret)
                           : oath::decodeHexSecret(line, record.secret);
  if (!size || *size < oath::kMinSecretSize) {
    error = std::string("--seed -: not a secret of ") + (base32 ? "Base32" : "hexadecimal") +
            " digits of " + std::to_string(oath::kMinSecretSize) + " to " +
            std::to_string(oath::kMaxSecretSize) + " bytes";
    secureWipe(record.secret, sizeof record.secret);
    return false;
  }
  record.secretSize = static_cast<uint8_t>(*size);
  given = true;
  return true;
}

// base32 writes RFC 4648 Base32 without padding, as authenticator apps take it.
std::string base32(const uint8_t* data, std::size_t size) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (std::size_t i = 0; i < size; ++i) {
    buffer = (buffer << 8) | data[i];
    bits += 8;
    while (bits >= 5) {
      out += kAlphabet[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  if (bits > 0) out += kAlphabet[(buffer << (5 - bits)) & 31];
  return out;
}

std::string escaped(const std::string& text) {
  std::string out(text.size() * 6 + 1, '\0');
  const char* end = uriEscapeA(text.c_str(), out.data(), URI_FALSE, URI_FALSE);
  out.resize(static_cast<std::size_t>(end - out.data()));
  return out;
}

// otpauthUri writes the key URI standard apps read.
std::string otpauthUri(const OathRecord& record, const std::string& issuer,
                       const std::string& label) {
  std::string secret = base32(record.secret, record.secretSize);
  std::string uri = std::string("otpauth://") + oath::kindName(record.kind) + "/" +
                    escaped(issuer) + ":" + escaped(label) + "?secret=" + secret +
                    "&issuer=" + escaped(issuer) + "&algorithm=";
  secureWipe(secret.data(), secret.size());
  const char* algorithm = oath::algorithmName(record.parameters.algorithm);
  for (const char* c = algorithm; *c != '\0'; ++c)
    uri += static_cast<char>(*c >= 'a' && *c <= 'z' ? *c - 'a' + 'A' : *c);
  uri += "&digits=" + std::to_string(record.parameters.digits);
  if (record.kind == OathKind::kTotp)
    uri += "&period=" + std::to_string(record.parameters.period);
  else
    uri += "&counter=" + std::to_string(record.counter);
  return uri;
}

int insertOne(ToolContext& context, const LoadedKeys& keys, const std::string& token,
              const OathRecord& record, const store::Enrolment& enrolment) {
  std::string error;
  Store store;
  if (!openContextStore(context, StoreAccess::kCreate, &keys.current, store, error))
    return fail(context, error);
  const std::string text = oath::sealForRow(keys.current, record);
  if (text.empty()) return fail(context, "the operating system's random source failed");
  store::TokenState state = oath::initialOathState(record);
  state.enrolment = enrolment;
  std::size_t existing = 0;
  switch (insertTokens(store, keys.current, {TokenEntry{token, text, state}}, existing, error,
                       keys.ring().previous)) {
    case StoreStatus::kOk: return kExitOk;
    case StoreStatus::kExists: return fail(context, "token " + token + " already exists");
    case StoreStatus::kWrongKey:
      return fail(context, "the store's records do not open under this record key; nothing was added");
    default: return fail(context, error.empty() ? "the record was refused" : error);
  }
}

int issue(ToolContext& context, const Arguments& args) {
  const std::string& token = args.positional[0];
  if (!isValidTokenId(token))
    return fail(context, "not a valid token id: " + token + " (" + kTokenIdRule + ")");
  if (args.has("replace") || args.has("seed-file"))
    return fail(context, "--replace and --seed-file are for Quorvin tokens; an OATH token takes "
                         "--seed - (delete and issue it again to replace it)");
  OathRecord record;
  std::string error;
  bool given = false;
  if (!tokenKindFrom(args, record, error) || !secretFrom(args, record, given, error))
    return fail(context, error);
  LoadedKeys keys;
  if (!loadKeys(context, keys, error)) return fail(context, error);
  if (const int status = insertOne(context, keys, token, record, {}); status != kExitOk)
    return status;
  std::fprintf(context.out, "issued %s\n", token.c_str());
  // A secret the operator gave is theirs already: it is not shown again.
  if (!given) {
    std::string secret = base32(record.secret, record.secretSize);
    std::fprintf(context.out, "secret %s\n", secret.c_str());
    secureWipe(secret.data(), secret.size());
  }
  return kExitOk;
}

// openOath reads |token|'s bound OATH record.
int openOath(ToolContext& context, const RecordKey& key, const std::string& token,
             OathRecord& record) {
  std::string error;
  Store store;
  if (!openContextStore(context, StoreAccess::kRead, nullptr, store, error))
    return fail(context, error);
  TokenRow row;
  switch (readToken(store, token, row, error)) {
    case StoreStatus::kOk: break;
    case StoreStatus::kNotFound: return fail(context, "unknown token " + token);
    default: return fail(context, error);
  }
  if (!store::isBound(key, row) || !oath::openRow(key, row.recordText, record))
    return fail(context, damagedRowMessage(token));
  return kExitOk;
}

int code(ToolContext& context, const Arguments& args) {
  int64_t time = context.now();
  int64_t offset = 0;
  if (const std::string* at = args.value("at"); at != nullptr && !settings::parseTime(*at, time))
    return fail(context,
                "--at wants epoch seconds or an ISO 8601 UTC time like 2024-05-01T12:00:00Z");
  if (const std::string* text = args.value("offset");
      text != nullptr && !settings::parseInteger(*text, -1000000, 1000000, offset))
    return fail(context, "--offset wants a whole number from -1000000 to 1000000");
  RecordKey key;
  ScopedWipe<RecordKey> wipeKey(key);
  std::string error;
  if (!loadKey(context, key, error)) return fail(context, error);
  OathRecord record;
  if (const int status = openOath(context, key, args.positional[0], record); status != kExitOk)
    return status;
  char out[oath::kCodeBufferSize] = {};
  // TOTP: the code at TIME, N minutes later; HOTP: the code the token shows
  // next (its counter's), or N counters on.
  const bool made =
      record.kind == OathKind::kTotp
          ? time + 60 * offset >= 0 &&
                oath::totpCode(record.parameters, record.secret, record.secretSize,
                               time + 60 * offset, out)
          : static_cast<int64_t>(record.counter) + offset >= 0 &&
                oath::hotpCode(record.parameters.algorithm, record.parameters.digits,
                               record.secret, record.secretSize,
                               static_cast<uint64_t>(static_cast<int64_t>(record.counter) + offset),
                               out);
  if (!made) return fail(context, "no code at that time or counter");
  std::fprintf(context.out, "%s\n", out);
  secureWipe(out, sizeof out);
  return kExitOk;
}

bool endsWith(const std::string& text, const char* ending) {
  const std::size_t n = std::strlen(ending);
  return text.size() >= n && text.compare(text.size() - n, n, ending) == 0;
}

int enrol(ToolContext& context, const Arguments& args) {
  if (args.positional.size() != 1)
    return fail(context, "usage: quorvin enrol TOKEN --kind totp|hotp [--label TEXT]");
  const std::string& token = args.positional[0];
  if (!isValidTokenId(token))
    return fail(context, "not a valid token id: " + token + " (" + kTokenIdRule + ")");
  for (const char* quorvinOnly : {"app-url", "from", "out-dir", "replace"})
    if (args.has(quorvinOnly))
      return fail(context, std::string("--") + quorvinOnly + " is for Quorvin tokens");
  OathRecord record;
  std::string error;
  if (!tokenKindFrom(args, record, error)) return fail(context, error);
  if (args.has("seed")) return fail(context, "an enrolment draws its own secret");
  bool given = false;
  if (!secretFrom(args, record, given, error)) return fail(context, error);
  int64_t hours = kDefaultEnrolHours;
  if (const std::string* text = args.value("expires");
      text != nullptr && !settings::parseInteger(*text, 1, kLongestEnrolHours, hours))
    return fail(context, "--expires wants hours from 1 to " + std::to_string(kLongestEnrolHours));
  const std::string* label = args.value("label");
  const char* issuer = settings::settingValue(settings::Setting::kOathIssuer);
  const std::string uri = otpauthUri(record, issuer != nullptr && *issuer != '\0' ? issuer : "Quorvin",
                                     label != nullptr ? *label : token);
  std::string owned = uri;
  ScopedTextWipe wipeUri(owned);
  enrol::QrMatrix matrix;
  if (!enrol::encodeQr(owned, matrix)) return fail(context, "the URI does not fit in a QR code");
  const std::string* qrOut = args.value("qr-out");
  std::string image;
  ScopedTextWipe wipeImage(image);
  if (qrOut != nullptr) {
    if (endsWith(*qrOut, ".svg"))
      image = enrol::svgQr(matrix);
    else if (!endsWith(*qrOut, ".png"))
      return fail(context, "the QR code file must end in .png or .svg: " + *qrOut);
    else if (!enrol::pngQr(matrix, 8, image))
      return fail(context, "cannot make the PNG image");
  }
  LoadedKeys keys;
  if (!loadKeys(context, keys, error)) return fail(context, error);
  if (const int status = insertOne(context, keys, token, record,
                                   store::Enrolment{context.now() + hours * 3600, 0});
      status != kExitOk)
    return status;
  if (qrOut != nullptr && !writeNewPrivateFile(*qrOut, image, error))
    return fail(context, error + " (the token " + token + " is pending: enrol it again with another file after deleting it)");
  std::fprintf(context.out, "%s\n", owned.c_str());
  if (isatty(fileno(context.out))) std::fprintf(context.out, "%s", enrol::terminalQr(matrix).c_str());
  std::fprintf(context.err,
               "quorvin enrol: %s is pending until its first code is confirmed; the URI and its "
               "QR code carry the secret itself: show them to its holder alone\n",
               token.c_str());
  return kExitOk;
}

bool readWhole(const std::string& path, std::string& text, std::string& error) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    error = "cannot read " + path;
    return false;
  }
  std::ostringstream all;
  all << file.rdbuf();
  text = all.str();
  return true;
}

int import(ToolContext& context, const Arguments& args) {
  const std::string format = *args.value("format");
  if (args.positional.size() != 1) return fail(context, "import --format " + format + " wants FILE");
  const std::string* user = args.value("user");
  if ((format == "google-authenticator") != (user != nullptr))
    return fail(context, "--user USER goes with --format google-authenticator, and only with it");
  std::string text, error;
  ScopedTextWipe wipeText(text);
  if (!readWhole(args.positional[0], text, error)) return fail(context, error);
  oath::ImportResult result;
  if (format == "oath-usersfile") {
    result = oath::importUsersFile(text, 0);
  } else if (format == "google-authenticator") {
    result = oath::importGoogleAuthenticator(text, *user);
  } else if (format == "otpauth") {
    result = oath::importOtpauth(text);
  } else if (format == "pskc") {
    oath::PskcOptions options;
    if (const std::string* pskFile = args.value("psk-file")) {
      std::string hex;
      ScopedTextWipe wipeHex(hex);
      if (!readWhole(*pskFile, hex, error)) return fail(context, error);
      while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.pop_back();
      uint8_t psk[oath::kMaxSecretSize] = {};
      const auto size = oath::decodeHexSecret(hex, psk);
      if (!size || *size != 16) return fail(context, "--psk-file wants 32 hexadecimal digits");
      options.preSharedKey.assign(psk, psk + 16);
      secureWipe(psk, sizeof psk);
    }
    result = oath::importPskc(text, options);
  } else {
    return fail(context, "--format wants export, oath-usersfile, google-authenticator, pskc or otpauth");
  }
  for (oath::ImportedToken& token : result.tokens)
    if (!isValidTokenId(token.tokenId))
      result.refusals.push_back("token " + token.tokenId + ": not a valid token id (" +
                                kTokenIdRule + ")");
  if (!result.ok()) {
    for (const std::string& refusal : result.refusals)
      std::fprintf(context.err, "quorvin import: %s\n", refusal.c_str());
    std::fprintf(context.err, "quorvin import: nothing imported\n");
    return kExitError;
  }
  LoadedKeys keys;
  if (!loadKeys(context, keys, error)) return fail(context, error);
  std::vector<TokenEntry> entries;
  // A google-authenticator file's scratch codes, as the user's backup codes'
  // digests (backup_codes.h), by user.
  std::vector<std::pair<std::string, std::vector<std::string>>> scratchCodes;
  for (const oath::ImportedToken& token : result.tokens) {
    OathRecord record;
    record.kind = token.kind;
    record.parameters = token.parameters;
    std::memcpy(record.secret, token.secret, sizeof record.secret);
    record.secretSize = token.secretSize;
    record.counter = token.counter;
    record.lastStep = token.kind == OathKind::kTotp ? token.lastStep : oath::kNoStep;
    record.drift = token.kind == OathKind::kTotp ? token.drift : 0;
    TokenEntry entry{token.tokenId, oath::sealForRow(keys.current, record),
                     oath::initialOathState(record)};
    if (entry.recordText.empty())
      return fail(context, "token " + token.tokenId + ": its record cannot be sealed; nothing imported");
    if (token.pin && !token.pin->empty() && !store::hashPin(*token.pin, entry.state.pin.hash))
      return fail(context, "token " + token.tokenId + ": its PIN cannot be hashed; nothing imported");
    if (token.pin && !token.pin->empty()) entry.state.pin.changedAt = context.now();
    // The file is one user's (--user): its token is the user's, whose row
    // holds the PIN, the failure count and the scratch codes made backup
    // codes, which a login for the user reaches.
    if (format == "google-authenticator" && token.user) {
      entry.state.owner = *token.user;
      std::vector<std::string> digests;
      for (const std::string& code : token.backupCodes)
        digests.push_back(store::backupCodeDigest(keys.current, *token.user, code));
      if (!digests.empty()) scratchCodes.emplace_back(*token.user, std::move(digests));
    }
    entries.push_back(std::move(entry));
  }
  Store store;
  if (!openContextStore(context, StoreAccess::kCreate, &keys.current, store, error))
    return fail(context, error);
  // The user's codes and the file's together stay within the most a user
  // holds: checked before anything is written.
  for (const auto& [name, digests] : scratchCodes) {
    UserRow held;
    const StoreStatus read = readUser(store, name, held, error);
    if (read != StoreStatus::kOk && read != StoreStatus::kNotFound) return fail(context, error);
    if (held.backupCodes.size() + digests.size() > static_cast<std::size_t>(store::kMostBackupCodes))
      return fail(context, "user " + name + ": its backup codes and the file's " +
                               std::to_string(digests.size()) + " scratch codes would be more than " +
                               std::to_string(store::kMostBackupCodes) + "; nothing imported");
  }
  std::size_t existing = 0;
  switch (insertTokens(store, keys.current, entries, existing, error, keys.ring().previous)) {
    case StoreStatus::kOk: break;
    case StoreStatus::kExists:
      return fail(context, "token " + entries[existing].token + " already exists; nothing imported");
    case StoreStatus::kWrongKey:
      return fail(context, "the store's records do not open under this record key; nothing imported");
    default: return fail(context, error);
  }
  std::size_t codesImported = 0;
  for (const auto& scratch : scratchCodes) {
    const std::string& name = scratch.first;
    const std::vector<std::string>& digests = scratch.second;
    // Added to the user's own, each once.
    const auto add = [&digests](UserRow& row) {
      for (const std::string& digest : digests)
        if (std::find(row.backupCodes.begin(), row.backupCodes.end(), digest) == row.backupCodes.end())
          row.backupCodes.push_back(digest);
    };
    if (changeUser(store, keys.current, name, add, error) != StoreStatus::kOk)
      return fail(context, "the tokens are imported, but user " + name +
                               "'s scratch codes are not (" + error +
                               "): give the user backup codes with quorvin backup-codes");
    codesImported += digests.size();
  }
  std::fprintf(context.out, "imported %zu tokens\n", entries.size());
  if (codesImported > 0)
    std::fprintf(context.out, "imported %zu scratch codes as backup codes\n", codesImported);
  return kExitOk;
}

}  // namespace

int runOathHere(ToolContext& context, const Arguments& args) {
  if (context.command == "issue") return issue(context, args);
  if (context.command == "code") return code(context, args);
  if (context.command == "verify") return runVerify(context, args);
  if (context.command == "sync") return runSync(context, args);
  if (context.command == "enrol") return enrol(context, args);
  if (context.command == "import") {
    const std::string* format = args.value("format");
    return format == nullptr || *format == "export" ? runImportHere(context, args)
                                                    : import(context, args);
  }
  if (context.command == "rekey") return runRekeyHere(context, args);
  if (context.command == "key") return runKeyHere(context, args);
  return fail(context, "this program runs only the OATH tokens' commands");
}

}  // namespace quorvin::tool
