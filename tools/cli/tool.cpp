// The command line: global options, the command table and --help.
#include <cstring>

#include "tools/cli/context.h"
#include "settings/environment.h"
#include "store/token_id.h"

namespace quorvin::tool {
namespace {

// Printed by both printUsage and printCommandHelp. The three options that take a value are also
// spelled out in findCommandWord, which has to skip their values, and in runCommandLine, which
// stores them in the context. A new global option with a value needs all three places changed, or
// its value would be mistaken for the command word.
const char kGlobalHelp[] =
    "Global options (before or after the command):\n"
    "  --store LOCATION   the token store: an SQLite file, or PostgreSQL as a\n"
    "                     postgresql:// URI or a libpq keyword=value string\n"
    "                     (default $QUORVIN_STORE, else quorvin.db in the\n"
    "                     working directory)\n"
    "  --key-file FILE    the record key file (default: the record key setting,\n"
    "                     QUORVIN_RECORD_KEY_FILE, QUORVIN_RECORD_KEY or\n"
    "                     /etc/quorvin/record.key, as the library reads it)\n"
    "  --previous-key-file FILE\n"
    "                     while a key rotation runs, the key it moves from\n"
    "                     (default $QUORVIN_PREVIOUS_RECORD_KEY_FILE; a file that\n"
    "                     does not exist means no rotation runs)\n"
    "  --help             help for the tool or for a command\n"
    "  --version          the version, and whether this build has testing aids\n";

// The caller picks the stream: standard output when help was asked for, the error stream when the
// command line named no command. The list of commands follows the order of the table, so moving an
// entry there moves it here.
void printUsage(FILE* stream) {
  std::fprintf(stream, "usage: quorvin [--store LOCATION] [--key-file FILE] [--previous-key-file FILE]\n"
                       "               COMMAND [ARGS]\n"
                       "       quorvin help [COMMAND] | --help | --version\n\n");
  std::fprintf(stream, "Commands:\n");
  // The column is 15 characters wide, which "console-account" fills exactly. A longer command name
  // would still print in full, but would push its own summary out of line with the others.
  for (const CommandSpec& command : commandTable())
    std::fprintf(stream, "  %-15s %s\n", command.name, command.summary);
  // The options' text goes in as an argument and not as part of the format, so a percent sign
  // added to it later would print as it stands.
  std::fprintf(stream, "\n%s\nquorvin help COMMAND (or quorvin COMMAND --help) describes a command.\n",
               kGlobalHelp);
}

// Runs from runCommandLine as soon as --version is met, and needs neither a key nor a store.
void printVersion(FILE* stream) {
  // QUORVIN_VERSION has to expand to a string, as %s takes it.
  std::fprintf(stream, "quorvin %s\n", QUORVIN_VERSION);
  // Both branches name the setting through settingName, so the text follows if the setting is
  // renamed. The second branch matters to someone who has set it and wonders why the clock does
  // not change: such a build ignores it.
  if (testingClockBuilt()) {
    std::fprintf(stream, "testing clock: built in (%s fixes the clock; a build for tests only)\n",
                 settingName(Setting::kTestingClock));
  } else {
    std::fprintf(stream, "testing clock: not built in (%s is ignored)\n",
                 settingName(Setting::kTestingClock));
  }
}

// Puts together the help of one command from its table entry: synopsis, description, the token-id
// rule where it applies, and the global options. The options in the entry's own list are not
// printed from that list, so a new one has to be described in the synopsis or the description by
// hand.
void printCommandHelp(FILE* stream, const CommandSpec& command) {
  // Only the first line of a synopsis gets the "usage: quorvin " prefix. Further lines therefore
  // carry their own "quorvin" after seven blanks, the width of "usage: ", which lines the forms
  // up: issue prints its plain form and its --kind form one under the other.
  std::fprintf(stream, "usage: quorvin %s\n\n%s\n", command.synopsis, command.description);
  // The search is for the capital word anywhere in the synopsis, so "[TOKEN...]" of export and
  // "--token TOKEN" of console-account match as well. The entry for user, which speaks of USER,
  // does not get the line.
  if (std::strstr(command.synopsis, "TOKEN") != nullptr)
    std::fprintf(stream, "TOKEN: %s.\n", kTokenIdRule);
  std::fprintf(stream, "\n%s", kGlobalHelp);
}

// Looks a name up in the table, for the command word itself and for the argument of help. The name
// must match in full and in case; there are no abbreviations, so "insp" finds nothing. The pointer
// leads into the static table and stays valid for the rest of the run, which lets runCommandLine
// keep it without a copy.
const CommandSpec* findCommand(const std::string& name) {
  for (const CommandSpec& command : commandTable())
    if (name == command.name) return &command;
  // Null is an ordinary answer here. The callers turn it into a message of their own.
  return nullptr;
}

// Takes the name without its dashes and without any "=value" part, both of which runCommandLine
// has removed. It knows nothing of the global options, which belong to no command, so the caller
// tests for those separately. The pointer leads into the command's entry and lasts as long as the
// table.
const OptionSpec* findOption(const CommandSpec& command, const std::string& name) {
  for (const OptionSpec& option : command.options)
    if (name == option.name) return &option;
  return nullptr;
}

// runServe runs serve the way this program does (ToolContext::serve).
int runServe(ToolContext& context, const Arguments& args) {
  // The table lists serve in every program that uses it, help text included. Whether it can run is
  // decided here, by the function pointer the program put in its context, and a program without
  // one gets a plain error.
  if (context.serve == nullptr)
    return fail(context, "this program does not run the verification service");
  // The result becomes the exit status of the whole command, unchanged.
  return context.serve(context, args);
}

}  // namespace

// runEnrol runs enrol the way this program does (ToolContext::enrol).
int runEnrol(ToolContext& context, const Arguments& args) {
  // The same arrangement as runServe: the entry exists everywhere, the code behind it only where
  // the program supplied it. The test has to come before the call, as calling through a null
  // pointer would crash.
  if (context.enrol == nullptr) return fail(context, "this program does not run enrolments");
  return context.enrol(context, args);
}

// The single list from which parsing, help and dispatch all work. An entry gives name, synopsis,
// summary, description, options, the least and the greatest number of positional arguments, and
// the function to run. An option with a null value name is a flag; a greatest number of -1 means
// no limit, as for export; a null function marks help, which runCommandLine handles itself. The
// table is built once, at the first call, and is not changed afterwards, so pointers into it stay
// good. Nothing compares the help text with the options and counts beside it: change them
// together.
const std::vector<CommandSpec>& commandTable() {
  // clang-format off
  static const std::vector<CommandSpec> table{
      {"keygen", "keygen --out FILE", "make a new record key",
       "Writes a new record key (32 hexadecimal digits from the operating system's\n"
       "random source) to FILE, readable by its owner only. Never overwrites a file.",
       {{"out", "FILE"}}, 0, 0, runKeygen},
      {"issue", "issue TOKEN [--seed - | --seed-file FILE] [--replace] [--user USER] [--label TEXT]\n"
                "       quorvin issue TOKEN --kind totp|hotp [--digits 6|8]\n"
                "       [--algorithm sha1|sha256|sha512] [--period SECONDS]\n"
                "       [--seed - [--seed-format hex|base32]]",
       "issue a new token record",
       "Seals a new record for TOKEN under the record key and adds it to the store:\n"
       "a random seed, usage state zero. Prints the random seed once, for provisioning\n"
       "the token; it is shown nowhere else. To issue a given seed (64 hexadecimal\n"
       "digits), pass it on standard input with --seed - or in a private file with\n"
       "--seed-file FILE (the key file's rules); a seed on the command line is\n"
       "refused, as every local user could read it.\n"
       "--replace gives an existing token a new seed (a lost or replaced device):\n"
       "its failures are cleared and its replay floor starts again; a disabled\n"
       "token stays disabled, and a replaced token stays its user's. Refused when\n"
       "the store's records do not open under the record key.\n"
       "--user USER makes the new token USER's (a login name, the token-id rule);\n"
       "--label TEXT names it for the help desk (\"Alice's phone\").\n"
       "--kind totp|hotp issues a standard OATH token (RFC 6238 TOTP, RFC 4226 HOTP)\n"
       "instead: SHA-1, 6 digits and (TOTP) 30-second steps unless --algorithm,\n"
       "--digits and --period say otherwise. Its secret is random (the hash's size,\n"
       "printed once in Base32) or given with --seed - as hexadecimal or, with\n"
       "--seed-format base32, as Base32. A TOTP login takes the code of the step\n"
       "either side of the token's drift; an HOTP login the next 10 counters.",
       {{"seed", "-"}, {"seed-file", "FILE"}, {"replace", nullptr}, {"user", "USER"},
        {"label", "TEXT"}, {"kind", "KIND"}, {"digits", "N"}, {"algorithm", "NAME"},
        {"period", "SECONDS"}, {"seed-format", "FORMAT"}}, 1, 1, runIssue},
      {"enrol", "enrol TOKEN [--user USER] [--label TEXT] [--expires HOURS] [--app-url URL]\n"
                "       [--qr-out FILE.png|FILE.svg] [--replace]\n"
                "       quorvin enrol --from FILE --out-dir DIR [--expires H] [--app-url URL]\n"
                "       quorvin enrol --confirm TOKEN -\n"
                "       quorvin enrol TOKEN --kind totp|hotp [--label TEXT] [--expires HOURS]\n"
                "       [--digits 6|8] [--algorithm NAME] [--period SECONDS] [--qr-out FILE]",
       "hand a new token to its holder's soft token",
       "Creates TOKEN as a pending token with a new random seed and prints what its\n"
       "holder needs: a link to the soft token (and, on a terminal, its QR code)\n"
       "and, on a line of its own, an activation code. The link carries the seed\n"
       "encrypted under a key derived from the activation code: hand the two over\n"
       "through different channels. The link points at --app-url URL, else at\n"
       "QUORVIN_SOFT_TOKEN_URL. A pending token refuses every login (as a wrong\n"
       "passcode, event reason \"pending\") until its holder confirms it with its\n"
       "first valid passcode, which is then spent: POST /v1/enrol/confirm, or\n"
       "--confirm TOKEN - (the passcode on standard input). A phone whose clock is\n"
       "off by more than the login window, up to a day, confirms with two\n"
       "consecutive passcodes on the line (the one shown, then the next one).\n"
       "Unconfirmed after\n"
       "--expires HOURS (default 24, at most 720), the token is deleted, seed and\n"
       "all, by the next enrol or at its next attempt, which reports it expired.\n"
       "--user USER: the token is USER's (a login name, the token-id rule).\n"
       "--label TEXT: the name the soft token shows (default: TOKEN), and the\n"
       "token's label in list, inspect and user.\n"
       "--qr-out FILE: also writes the QR code as PNG or SVG (by the file's ending).\n"
       "--replace: gives an existing token a new seed at once (a lost device) and\n"
       "starts a new pending enrolment; the old seed stops working.\n"
       "--from FILE --out-dir DIR: one enrolment per line of FILE (TOKEN, then an\n"
       "optional user=USER, then an optional label), all or none; DIR (made 0700) gets TOKEN.png and\n"
       "TOKEN.link for each, summary.txt, and activation-codes.txt to send\n"
       "through the second channel; every file 0600.\n"
       "--kind totp|hotp: a token for a standard authenticator app. Prints its\n"
       "otpauth:// URI (issuer QUORVIN_OATH_ISSUER, default Quorvin; label --label,\n"
       "default TOKEN) and, on a terminal, its QR code; --qr-out as above. The URI\n"
       "and the QR code carry the secret itself, in one channel: whoever sees\n"
       "them has the token. Pending until its first code is confirmed.\n"
       "Exit status: 0 done (confirmed), 1 rejected or expired, 2 error, 3 refused.",
       {{"label", "TEXT"}, {"expires", "HOURS"}, {"app-url", "URL"}, {"qr-out", "FILE"},
        {"replace", nullptr}, {"from", "FILE"}, {"out-dir", "DIR"}, {"confirm", nullptr},
        {"user", "USER"}, {"kind", "KIND"}, {"digits", "N"}, {"algorithm", "NAME"},
        {"period", "SECONDS"}},
       0, 2, runEnrol},
      {"import", "import [FILE]\n"
                 "       quorvin import --format oath-usersfile|pskc|otpauth FILE [--psk-file FILE]\n"
                 "       quorvin import --format google-authenticator --user USER FILE",
       "add tokens from export lines or another system's file",
       "Reads the lines export writes from FILE (or standard input) and adds their\n"
       "tokens to the store:\n"
       "  TOKEN RECORD format=2 floor=N disabled=0|1 failures=N last-failure=N\n"
       "               [last-wrong=HEX] [pending-until=N] [confirmed=N]\n"
       "               [pin=HASH] [pin-changed=N] [generation=N]\n"
       "               [jump-floor=N jump-step=N] [spent-from=N spent-to=N]\n"
       "Lines of the older form (no format field: TOKEN RECORD and any of the\n"
       "fields) import too, a field left out starting as for a new token; a line\n"
       "of format 2 must hold every field export always writes. A field this\n"
       "version does not know, or a newer format, is refused by name, never\n"
       "left out. Every record must be a record text as the sealer\n"
       "writes it and open under the record key, and no token may exist already;\n"
       "otherwise nothing is imported and the first bad line is named. Blank\n"
       "lines and lines starting with # are skipped.\n"
       "--format takes another system's file of standard OATH tokens instead,\n"
       "checked whole before anything is written, every refusal one line naming\n"
       "its line or element: oath-usersfile (a pam_oath users file: the user is\n"
       "the token id, its PIN hashed, counter and last step kept),\n"
       "google-authenticator --user USER (a ~/.google_authenticator file; USER is\n"
       "the token id; its scratch codes are skipped with a warning), pskc (RFC\n"
       "6030; values encrypted under a pre-shared key read with --psk-file FILE,\n"
       "32 hexadecimal digits; a MAC that fails imports nothing), otpauth\n"
       "(otpauth:// URIs, one a line).",
       {{"format", "FORMAT"}, {"user", "USER"}, {"psk-file", "FILE"}}, 0, 1, runImport},
      {"export", "export [TOKEN...] [--out FILE]", "print tokens as lines import reads",
       "Prints a line for every token (or the ones named), in the form import\n"
       "reads: the token, its sealed record text and all the state the store\n"
       "keeps beside it (replay floor, disabled flag, failure count, enrolment,\n"
       "the PIN's hash). No key\n"
       "is needed; import binds what the file says, so keep the file as private\n"
       "as the store: --out FILE writes a new file that only its owner can read\n"
       "(never over an existing one).",
       {{"out", "FILE"}}, 0, -1, runExport},
      {"verify", "verify TOKEN PASSCODE [--hashed] [--window N] [--with-pin] [--require-pin] [--as-user]", "verify a login",
       "Verifies a login passcode through the library's own path and stores the\n"
       "new record in the same transaction. PASSCODE is 8 digits, or with --hashed\n"
       "the 32 lowercase hexadecimal digits of their MD5; - reads it from standard\n"
       "input. --window: time steps either side of the token's drift (0 or over 60\n"
       "means 60; negative: the current minute only). A passcode of another form\n"
       "is a rejection, counted like any other (reason \"malformed\").\n"
       "A passcode at or before the token's last accepted time step is rejected\n"
       "even when the stored record says otherwise (the store's replay floor).\n"
       "A disabled token is refused. A row whose binding fails (a record moved\n"
       "from another token, or edited) is an error and is left as it was.\n"
       "After QUORVIN_THROTTLE_FAILURES (5) failures in a row, attempts are refused\n"
       "unverified until a delay after the last failure has passed:\n"
       "QUORVIN_THROTTLE_FIRST_DELAY (1 s), doubled with each further failure up to\n"
       "QUORVIN_THROTTLE_LONGEST_DELAY (900 s). The same wrong passcode again within\n"
       "QUORVIN_THROTTLE_REPEAT_WINDOW (60 s) is not counted again. An acceptance\n"
       "or unlock clears the count.\n"
       "--with-pin: reads the token's PIN from standard input (asked with echo off\n"
       "on a terminal). A token with a PIN logs in only with it; a wrong PIN is\n"
       "rejected and counted as a wrong passcode is (reason \"wrong PIN\"), and the\n"
       "passcode it came with is spent. --require-pin (or QUORVIN_REQUIRE_PIN=yes):\n"
       "a token without a PIN is rejected (reason \"no PIN set\").\n"
       "--as-user: TOKEN names a user, whose every token and backup code is tried.\n"
       "Exit status: 0 accepted, 1 rejected, 2 error, 3 refused.",
       {{"hashed", nullptr}, {"window", "N"}, {"with-pin", nullptr}, {"require-pin", nullptr}, {"as-user", nullptr}},
       2, 2, runVerify},
      {"sync", "sync TOKEN PASSCODE [--hashed] [--window N] [--with-pin] [--require-pin]",
       "resynchronise a token",
       "As verify, for a resynchronisation: the window goes up to 1440 time steps\n"
       "(one day), and the default is 1440. Throttled as verify is, with the\n"
       "same failure count; the PIN as for verify.\n"
       "Exit status: 0 accepted, 1 rejected, 2 error, 3 refused.",
       {{"hashed", nullptr}, {"window", "N"}, {"with-pin", nullptr}, {"require-pin", nullptr}},
       2, 2, runSync},
      {"step-back", "step-back TOKEN PASSCODE NEXT-PASSCODE | step-back TOKEN -",
       "move a token back after its phone's clock was put right",
       "For a token resynchronised forward (a phone whose clock was ahead) whose\n"
       "clock has since been corrected: its passcodes now lie below the replay\n"
       "floor. Two consecutive passcodes the phone shows now move the token's\n"
       "drift and floor back to them, when both lie in the steps the last\n"
       "resynchronisation skipped (never accepted, never shown to the store) and\n"
       "within a day of the clock. Every step already spent stays refused: those\n"
       "up to the floor before the resynchronisation by the floor, and those spent\n"
       "while the clock was ahead as a band. \"-\" reads both passcodes from one\n"
       "line of standard input. A wrong pair is counted as a wrong passcode.\n"
       "Exit status: 0 moved back, 1 rejected, 2 error, 3 refused (nothing to step\n"
       "back from, or disabled, pending or throttled).",
       {}, 2, 3, runStepBack},
      {"code", "code TOKEN [--at TIME] [--offset N]", "show a token's passcode",
       "Prints the passcode that TOKEN shows at TIME (epoch seconds or ISO 8601 UTC\n"
       "such as 2024-05-01T12:00:00Z; default now), or N minutes later. For testing\n"
       "a deployment: it reveals a valid passcode.",
       {{"at", "TIME"}, {"offset", "N"}}, 1, 1, runCode},
      {"inspect", "inspect TOKEN [--json]", "show a token's usage state",
       "Prints a token's drift, counts and times (ISO 8601 UTC), the token time\n"
       "step of its last accepted passcode, and the store's state beside the\n"
       "record: replay floor, disabled flag, failures. Never the seed. --json\n"
       "prints one JSON object (field names in the manual page).",
       {{"json", nullptr}}, 1, 1, runInspect},
      {"assign", "assign TOKEN USER", "make a token a user's",
       "Makes TOKEN belong to USER (a login name, the token-id rule): a login for\n"
       "USER tries each of its enabled, confirmed tokens. The owner is bound into\n"
       "the row under the record key: no writer without the key moves a token.",
       {}, 2, 2, runAssign},
      {"unassign", "unassign TOKEN", "make a token its own user again",
       "Takes TOKEN from its user: it logs in under its own name only, as a token\n"
       "of no user always does.",
       {}, 1, 1, runUnassign},
      {"label", "label TOKEN TEXT", "name a token for the help desk",
       "Gives TOKEN the label TEXT (at most 200 bytes, no control character),\n"
       "shown by list, inspect and user, matched by list --label and found by the\n"
       "console's search.",
       {}, 2, 2, runLabel},
      {"user", "user USER [--json]", "show a user's tokens",
       "Lists USER's tokens (those assigned to it, and the token named USER when\n"
       "it has no user): token, label, kind, state (enabled, disabled, pending,\n"
       "expired, damaged), last acceptance, failure count and whether a PIN is set.",
       {{"json", nullptr}}, 1, 1, runUser},
      {"backup-codes", "backup-codes USER [--count N]", "make a user's backup codes",
       "Prints N (default 10, at most 20) new backup codes for USER, one a line\n"
       "and nothing else on standard output, replacing any earlier set at once.\n"
       "Each logs in once, in place of a passcode, wherever USER logs in, with\n"
       "USER's PIN where one is set. The store keeps only a keyed digest of each.\n"
       "USER must own a token (assign).",
       {{"count", "N"}}, 1, 1, runBackupCodes},
      {"list", "list [--user USER] [--label TEXT] [--json]", "list every token and its state",
       "Lists every token with its state: enabled, disabled, or unbound (its\n"
       "record did not open when the store was upgraded: never verified until\n"
       "reissued); its failure count, until when it is refused, and the time of\n"
       "its last acceptance, its user and label. No key is needed. --user keeps\n"
       "USER's tokens; --label keeps those whose label holds TEXT (in any case).\n"
       "--json prints a JSON array.",
       {{"json", nullptr}, {"user", "USER"}, {"label", "TEXT"}}, 0, 0, runList},
      {"log", "log [TOKEN] [--failed] [--since WHEN] [--limit N] [--json]",
       "list verification events",
       "Lists the last N (default 100) verification events, of TOKEN or of all\n"
       "tokens, oldest first: time, token, export, result, drift before and after,\n"
       "why an attempt failed (no match, replay, malformed, replay below the\n"
       "store's floor, throttled, disabled, damaged, bound to another token,\n"
       "unknown token, wrong PIN, wrong PIN and passcode, no PIN set, PIN given,\n"
       "none set), and where it came from: the front end (via http, radius,\n"
       "pam or tool) and what it told (peer, nas, station, service, rhost, tty).\n"
       "--failed keeps the attempts that did not pass; --since keeps those from\n"
       "WHEN on: a duration back from now (90s, 30m, 1h, 2d) or a time\n"
       "(2024-05-01T12:00:00Z). Events never hold a passcode, a seed or a key.\n"
       "--json prints a JSON array (field names in the manual page).",
       {{"limit", "N"}, {"failed", nullptr}, {"since", "WHEN"}, {"json", nullptr}}, 0, 1,
       runLog},
      {"pin", "pin set|clear TOKEN [--min-length N] [--characters digits|any]",
       "set or clear a token's PIN",
       "pin set reads TOKEN's new PIN twice from the terminal (echo off), or once\n"
       "from standard input when that is not a terminal; never from the command\n"
       "line. The PIN must have at least --min-length (QUORVIN_PIN_MIN_LENGTH, 4)\n"
       "and at most 64 characters, digits only unless --characters any\n"
       "(QUORVIN_PIN_CHARACTERS). The store keeps only its Argon2id hash, bound to\n"
       "the row under the record key. pin clear removes it. list and inspect show\n"
       "whether a PIN is set and when it changed. At a login the holder types the\n"
       "PIN, then the passcode.",
       {{"min-length", "N"}, {"characters", "digits|any"}}, 2, 2, runPin},
      {"console-account", "console-account add NAME --role admin|helpdesk|auditor --token TOKEN\n"
                          "       quorvin console-account list [--json] | remove NAME\n"
                          "       quorvin console-account role NAME --role ROLE | password NAME",
       "manage the console's accounts",
       "Accounts of the help desk's console (quorvin serve --console-listen). Each\n"
       "has a role (admin, helpdesk or auditor) and owns a token: logging in takes\n"
       "the account's password and a passcode of that token. add and password read\n"
       "the password twice from the terminal (echo off), or once from standard\n"
       "input; at least 12 characters. The store keeps only its Argon2id hash,\n"
       "bound with the role and token under the record key, so add, role and\n"
       "password need the key; list and remove do not. NAME: the token-id rule.",
       {{"role", "ROLE"}, {"token", "TOKEN"}, {"json", nullptr}}, 1, 2, runConsoleAccount},
      {"unlock", "unlock TOKEN", "clear a token's failure count",
       "Clears the count of failures that throttles TOKEN's verifications, so its\n"
       "next attempt is verified at once.",
       {}, 1, 1, runUnlock},
      {"disable", "disable TOKEN", "refuse a token's attempts",
       "Disables TOKEN: its attempts are refused without being verified (exit\n"
       "status 3, event reason \"disabled\") until enable.",
       {}, 1, 1, runDisable},
      {"enable", "enable TOKEN", "verify a disabled token again",
       "Enables TOKEN again after disable.",
       {}, 1, 1, runEnable},
      {"delete", "delete TOKEN", "remove a token",
       "Removes TOKEN and its record from the store. Its events stay in the log\n"
       "(prune removes old events).",
       {}, 1, 1, runDelete},
      {"prune", "prune --older-than DAYS", "delete old events",
       "Deletes the events older than DAYS days, a thousand at a time, so that\n"
       "verifications never wait long behind it.",
       {{"older-than", "DAYS"}}, 0, 0, runPrune},
      {"upgrade", "upgrade", "bring the store's schema up to date",
       "Upgrades the store to this version's schema (any command that changes\n"
       "the store does so too). The upgrade binds every record to its token\n"
       "under the record key, so it needs the key; records that do not open are\n"
       "listed, left unbound and never verified until reissued.\n"
       "Exit status: 0 done, 1 some records left unbound, 2 error.",
       {}, 0, 0, runUpgrade},
      {"rekey", "rekey [--new-key-file FILE]", "reseal every record under another key",
       "Without --new-key-file, finishes a key rotation: reseals every record that\n"
       "opens under the previous record key (--previous-key-file or\n"
       "QUORVIN_PREVIOUS_RECORD_KEY_FILE) under the current one, in one transaction.\n"
       "With it, reseals every record that opens under the current (or previous)\n"
       "key under the key in FILE; point the record key setting at FILE right\n"
       "afterwards. Records that do not open are listed and left as they were.\n"
       "A running service opens records of both keys of its ring, so rotate by\n"
       "making the new key current and the old one previous first (see the manual\n"
       "page); rekey and the service's reload may then come in either order.\n"
       "Exit status: 0 all resealed, 1 some left as they were, 2 error.",
       {{"new-key-file", "FILE"}}, 0, 0, runRekey},
      {"key", "key status", "count the records under each key of the ring",
       "Counts the records that open under the current record key, under the\n"
       "previous one (while a rotation runs) and under neither (listed): once\n"
       "the previous key opens none, it can be removed.\n"
       "Exit status: 0 every record opens, 1 some open under neither key, 2 error.",
       {}, 1, 1, runKey},
      {"serve", "serve --listen unix:PATH|HOST:PORT... [--client-secret-file FILE]\n"
                "       [--tls-cert FILE --tls-key FILE] [--store-connections N]\n"
                "       [--max-connections N] [--connections-per-address N] [--request-timeout S]\n"
                "       [--answer-within S] [--require-pin] [--pin-hash-threads N]\n"
                "       [--pin-hash-queue N] [--day-searches N] [--hotp-look-ahead N]\n"
                "       [--transaction-pooler]\n"
                "       [--console-listen unix:PATH|HOST:PORT [--console-files DIR] [--app-url URL]]",
       "run the HTTP/JSON verification service",
       "Answers verifications over HTTP/1.1 with JSON, in the foreground, until\n"
       "SIGTERM (answers what is in flight, then exits 0); SIGHUP reloads the\n"
       "record key ring and the client secret (the ring also reloads by itself when\n"
       "its files change). --listen (repeatable): a Unix socket\n"
       "(mode 0660: access is its group) or a TCP address, IPV4:PORT or\n"
       "[IPV6]:PORT. TCP listeners require \"Authorization: Bearer SECRET\", the\n"
       "secret read from --client-secret-file (a private file, one line of at\n"
       "least 16 characters); off the loopback address they also require TLS.\n"
       "Sockets passed by systemd's socket activation are used as well.\n"
       "--store-connections: store connections verifying side by side (default 1\n"
       "on SQLite, 4 on PostgreSQL).\n"
       "--max-connections: open connections per listener (default 1024);\n"
       "--connections-per-address: per client address on a TCP listener (default\n"
       "64); --request-timeout: seconds for a whole request, from the connection's\n"
       "start or the request's first line, and again for its answer (default 10).\n"
       "An idle keep-alive connection is closed after 30 s, whatever it trickles.\n"
       "--answer-within: seconds within which every verification is answered, 503\n"
       "when the store (locks, a server to reconnect to, a commit it holds) would\n"
       "take longer (default 5, at least 5).\n"
       "--require-pin (or QUORVIN_REQUIRE_PIN=yes): a token without a PIN cannot log\n"
       "in (reason \"no PIN set\").\n"
       "--pin-hash-threads: threads that hash the PINs of logins, apart from the\n"
       "store connections' (default 2); --pin-hash-queue: logins that may wait for\n"
       "a hash once their row is read, beyond which a login with a PIN is answered\n"
       "503 (default 64).\n"
       "--day-searches: wrong logins per second, service-wide, whose day is searched\n"
       "for the next-passcode dialogue (default 500; 0: none); beyond it a wrong\n"
       "login is a plain rejection (metric quorvin_day_searches_over_budget_total).\n"
       "--hotp-look-ahead (or QUORVIN_HOTP_LOOK_AHEAD): counters an HOTP token's\n"
       "login takes past the next one, 0 to 100 (default 10); a code beyond them\n"
       "gets the next-passcode dialogue.\n"
       "--transaction-pooler: the PostgreSQL store is reached through a pooler in\n"
       "transaction mode (PgBouncer's pool_mode = transaction): the service then\n"
       "sends its statements unnamed instead of preparing them on the session.\n"
       "POST /v1/verify, /v1/sync {\"token\": T, \"passcode\": P} (optional\n"
       "\"pin\": S, \"hashed\": true, \"window\": N; or \"typed\": S, the PIN and passcode as\n"
       "typed, split by each token's shape) answer {\"result\": R}: accepted, rejected,\n"
       "refused (with \"retry_after\" when throttled), unknown or damaged.\n"
       "POST /v1/enrol/confirm {\"token\": T, \"passcode\": P} confirms a pending\n"
       "enrolment: confirmed, rejected, refused, unknown, damaged or expired.\n"
       "GET /v1/health, GET /metrics (Prometheus). One line per request on\n"
       "standard error; never a passcode or a secret.\n"
       "--console-listen: the help desk's console (docs/console.md) on a listener\n"
       "of its own: a Unix socket for a reverse proxy, or TCP (TLS with --tls-cert\n"
       "and --tls-key off the loopback address); its pages from --console-files DIR\n"
       "(default /usr/share/quorvin/console), its JSON API under /console/api/.\n"
       "--app-url (or QUORVIN_SOFT_TOKEN_URL): where the console's enrolment links\n"
       "point, as for enrol; without it the console enrols nothing.\n"
       "Accounts: quorvin console-account.",
       {{"listen", "ADDRESS"}, {"client-secret-file", "FILE"}, {"tls-cert", "FILE"},
        {"tls-key", "FILE"}, {"store-connections", "N"}, {"max-connections", "N"},
        {"connections-per-address", "N"}, {"request-timeout", "SECONDS"},
        {"answer-within", "SECONDS"}, {"require-pin", nullptr}, {"pin-hash-threads", "N"},
        {"pin-hash-queue", "N"}, {"day-searches", "N"}, {"hotp-look-ahead", "N"},
        {"transaction-pooler", nullptr},
        {"console-listen", "ADDRESS"}, {"console-files", "DIR"}, {"app-url", "URL"}}, 0, 0,
       runServe},
      {"help", "help [COMMAND]", "describe the tool or a command",
       "Prints the tool's usage and its commands, or the usage and description of\n"
       "COMMAND; the same as quorvin --help and quorvin COMMAND --help.",
       {}, 0, 1, nullptr},
      {"demo", "demo", "run the whole story in a temporary directory",
       "Generates a key and a store in a temporary directory, issues a token, shows\n"
       "its passcode, verifies it (accepted), replays it (rejected), tries a wrong\n"
       "code (rejected) and inspects the record. Removes the directory at the end.",
       {}, 0, 0, runDemo},
  };
  // clang-format on
  return table;
}

// Finds the command word first, so that every error, an option's before the
// command included, names the command. Values of the global options are not
// words; an unknown option is taken for a flag here. Returns the command's
// index in |args|, or args.size() when there is none.
std::size_t findCommandWord(const std::vector<std::string>& args) {
  // Walks the words without judging them, as errors are left to the main loop. For "--store a.db
  // list" it skips the value and returns 2; for "--store=a.db list" the value is part of the first
  // word and the answer is 1. A command's own option is not known yet, so its separate value would
  // be taken for the command: in "--limit 5 log" the word found is "5", while "--limit=5 log"
  // works.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    // After "--" the next word is the command even if it starts with a dash. A "--" at the very
    // end leaves no command.
    if (word == "--") return i + 1 < args.size() ? i + 1 : args.size();
    // A lone "-" and an empty word both count as words, not options. The length test comes first
    // so that word[0] is looked at in words of two characters or more.
    if (word.size() < 2 || word[0] != '-') return i;
    // The names must agree with those runCommandLine treats as global, or the two would disagree
    // about which word is a value. When the option is the last word there is nothing to skip; the
    // main loop then reports the missing value.
    if ((word == "--store" || word == "--key-file" || word == "--previous-key-file") &&
        i + 1 < args.size())
      ++i;
  }
  // One past the end is an index that no word has, so the main loop's comparison with it does not
  // succeed.
  return args.size();
}

// Goes through the words twice. The first pass finds the command, so that options standing before
// it can be checked against its list. The second sorts every word into the command's place,
// positional arguments, global settings in |context| and the command's options in |parsed|. Then
// come help, the missing command and the count of arguments, in that order, and at last the
// command's function, whose exit status is returned.
int runCommandLine(ToolContext& context, const std::vector<std::string>& args) {
  // Cleared so that an error raised before a command is known does not carry a name left from
  // earlier.
  context.command = "";
  const std::size_t commandAt = findCommandWord(args);
  const CommandSpec* named = nullptr;
  if (commandAt < args.size()) {
    // Stored before the lookup, so that the refusal of an unknown command can name the word that
    // was typed.
    context.command = args[commandAt];
    named = findCommand(args[commandAt]);
    // Ends the run before any option is looked at: "quorvin nosuch --help" is an error, not a
    // request for the general help.
    if (named == nullptr) return fail(context, "unknown command (quorvin help lists them)");
  }
  // Differs from |named| in timing. |named| is known from the start and serves to check options;
  // |command| is set when the loop passes the word, and is the one that gets replaced when help is
  // asked about another command.
  const CommandSpec* command = nullptr;
  Arguments parsed;
  bool help = false;
  bool optionsEnded = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    // Compares the position, not the text, so an argument that happens to equal the command's name
    // is kept: in "issue issue" the second word is the token.
    if (i == commandAt) {
      command = named;
      continue;
    }
    // A lone "-" goes to the positional arguments, where commands such as import read it as
    // standard input. After "--" everything does, which is how "label T -- -x" sets a label that
    // starts with a dash.
    if (optionsEnded || word.size() < 2 || word[0] != '-') {
      parsed.positional.push_back(word);
      continue;
    }
    // Dropped the first time it is met. A second "--" falls under the test above and is kept as an
    // argument.
    if (word == "--") {
      optionsEnded = true;
      continue;
    }
    // Noted and not acted on yet, because the command may still follow: "--help list" describes
    // list. Parsing goes on, so an unknown option later in the line is still refused.
    if (word == "--help" || word == "-h") {
      help = true;
      continue;
    }
    // Answers at once and leaves the rest of the line unread. Words before it have been checked by
    // then, so an unknown option in front of it wins.
    if (word == "--version") {
      printVersion(context.out);
      return kExitOk;
    }
    // The closing hint of both messages about unknown options. It points to the command's own help
    // where there is a command, and to the general help otherwise.
    const std::string listed =
        named != nullptr ? " (quorvin help " + context.command + " lists its options)"
                         : " (quorvin help lists the options)";
    // Single-dash words other than -h are refused here. A negative number is no problem as an
    // option's value, since values are taken further down without this test: "--offset -5" works.
    // As a positional argument it would need "--" before it.
    if (word.compare(0, 2, "--") != 0) return fail(context, "unknown option " + word + listed);
    std::string name = word.substr(2);
    // An optional and not an empty string, to tell "--out=" (a value, which is empty) from "--out"
    // (a value still to be read from the next word).
    std::optional<std::string> value;
    // Splits at the first equals sign and leaves later ones in the value: "--store=host=db" gives
    // the name "store" and the value "host=db", as a keyword=value location needs.
    if (const auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      // The name is cut after the value has been copied out of it; the other way round the value
      // would be lost.
      name.resize(eq);
    }
    const bool global = name == "store" || name == "key-file" || name == "previous-key-file";
    // Looks in |named|, which is set already even when the option stands before the command word.
    // Without a command there is no list to look in, and just the global options are accepted.
    const OptionSpec* option = named != nullptr ? findOption(*named, name) : nullptr;
    // Keep this ahead of the next test: it guarantees that |option| is not null wherever |global|
    // is false, and the next line relies on that.
    if (!global && option == nullptr) return fail(context, "unknown option --" + name + listed);
    if (!global && option->valueName == nullptr) {
      // Refuses "--json=yes", and "--json=" too, since an empty value is still a value.
      if (value) return fail(context, "option --" + name + " takes no value");
      // The empty string merely marks the flag as present, which is what has() asks about. Flags
      // are not entered in |repeated|.
      parsed.options[name] = "";
      continue;
    }
    if (!value) {
      // The second half keeps an option from swallowing the command. In "--at code T" the word
      // after --at is the command, at index 1, so the answer is that --at needs a value. The
      // global options do not run into this, as findCommandWord has stepped over their values.
      if (i + 1 == args.size() || i + 1 == commandAt)
        return fail(context, "option --" + name + " needs a value");
      // Moves the index on as well, so the loop does not meet the value again as a word of its
      // own. The value is taken whatever it looks like, a leading dash included.
      value = args[++i];
    }
    // Global options go into the context and not into |parsed|, so commands see them through the
    // functions that open the store and load the keys. When one is given twice, the later replaces
    // the earlier.
    if (name == "store") {
      context.storeLocation = *value;
    } else if (name == "key-file") {
      context.keyFile = *value;
    } else if (name == "previous-key-file") {
      context.previousKeyFile = *value;
    } else {
      // Two records of the same value: |options| keeps the last one given, |repeated| keeps all of
      // them in order, for an option such as serve's --listen that may be given several times.
      parsed.options[name] = *value;
      parsed.repeated[name].push_back(*value);
    }
  }

  // "help [COMMAND]" is --help by another name.
  if (command != nullptr && command->run == nullptr) {
    // Checked here because help leaves the function before the general count below is reached.
    if (parsed.positional.size() > 1)
      return fail(context, std::string("usage: quorvin ") + command->synopsis);
    // Forgets the help entry itself, so that a bare "help" ends in the general usage. The entry is
    // then replaced by the command asked about, if there is one.
    command = nullptr;
    context.command.clear();
    if (!parsed.positional.empty()) {
      command = findCommand(parsed.positional.front());
      if (command == nullptr) {
        // The name was cleared a moment ago; it is put back so that the error comes from "help"
        // and not from a nameless command.
        context.command = "help";
        return fail(context, "unknown command " + parsed.positional.front() +
                                 " (quorvin help lists them)");
      }
    }
    // From here on "help list" and "list --help" take the same path.
    help = true;
  }
  // Comes before the count of arguments, so that "issue --help" works without a token.
  if (help) {
    if (command != nullptr) {
      printCommandHelp(context.out, *command);
    } else {
      printUsage(context.out);
    }
    return kExitOk;
  }
  if (command == nullptr) {
    // A command line without a command is a mistake: the usage goes to the error stream and the
    // status is an error, where --help prints the same text on standard output and succeeds.
    printUsage(context.err);
    return kExitError;
  }
  // Counts the words after sorting: the command word, the options and their values are not among
  // them.
  const auto count = static_cast<int>(parsed.positional.size());
  // Commands lean on this test: runIssue, runCode and runInspect read positional[0] without
  // looking, as their entries demand exactly one. Lowering a minimum in the table therefore means
  // changing the function too. A negative maximum switches the upper test off, so export takes any
  // number of tokens.
  if (count < command->minPositional ||
      (command->maxPositional >= 0 && count > command->maxPositional))
    return fail(context, std::string("usage: quorvin ") + command->synopsis);
  // The function pointer cannot be null here: help, the one entry without a function, has returned
  // above.
  return command->run(context, parsed);
}

}  // namespace quorvin::tool
