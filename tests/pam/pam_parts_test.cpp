// The module's parts without PAM or a service: its arguments, the token id
// its template makes, the request it sends and how it reads the answer.
#include <gtest/gtest.h>
#include <security/_pam_types.h>

#include <nlohmann/json.hpp>
#include <algorithm>
#include <string>
#include <vector>

#include "pam/module_config.h"
#include "pam/outcome.h"
#include "pam/passcode.h"
#include "pam/service_call.h"
#include "pam/token_id.h"
#include "service/result_kinds.h"

namespace quorvin::pam {
namespace {

// Turns the strings into the argc and argv form that PAM hands to a module. The pointers borrow
// from args and are valid only as long as it is; there is no null at the end, so the count alone
// marks where the list stops.
bool parse(const std::vector<std::string>& args, ModuleConfig& config, std::string& error) {
  std::vector<const char*> argv;
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  return parseModuleArgs(static_cast<int>(argv.size()), argv.data(), config, error);
}

TEST(PamArguments, DefaultsAndEveryArgument) {
  ModuleConfig config;
  std::string error;
  ASSERT_TRUE(parse({}, config, error)) << error;
  EXPECT_EQ(config.endpoint.unixSocket, "/run/quorvin/quorvin.sock");
  // The connection goes to the Unix socket, so localhost only fills the host part that an HTTP URL
  // must have.
  EXPECT_EQ(config.endpoint.verifyUrl, "http://localhost/v1/verify");
  EXPECT_EQ(config.tokenTemplate, "%u");
  EXPECT_EQ(config.prompt, "Passcode: ");
  EXPECT_EQ(config.timeoutSeconds, 5);
  EXPECT_EQ(config.source, PasscodeSource::kPrompt);
  EXPECT_FALSE(config.hashed);
  EXPECT_FALSE(config.debug);

  ModuleConfig all;
  ASSERT_TRUE(parse({"url=https://otp.example.org:8443/", "secret_file=/etc/quorvin/client.secret",
                     "ca_file=/etc/quorvin/ca.pem", "token=%u@corp", "prompt=One-time code: ",
                     "try_first_pass", "timeout=12", "hashed", "debug"},
                    all, error))
      << error;
  // Giving an https URL has to clear the default socket, or the requests would still go to the
  // local service.
  EXPECT_TRUE(all.endpoint.unixSocket.empty());
  // The slash at the end of the argument is not doubled: the path is /v1/verify and not
  // //v1/verify.
  EXPECT_EQ(all.endpoint.verifyUrl, "https://otp.example.org:8443/v1/verify");
  EXPECT_EQ(all.secretFile, "/etc/quorvin/client.secret");
  EXPECT_EQ(all.caFile, "/etc/quorvin/ca.pem");
  EXPECT_EQ(all.tokenTemplate, "%u@corp");
  EXPECT_EQ(all.prompt, "One-time code: ");
  EXPECT_EQ(all.source, PasscodeSource::kTryFirstPass);
  EXPECT_EQ(all.timeoutSeconds, 12);
  EXPECT_TRUE(all.hashed);
  EXPECT_TRUE(all.debug);
}

// Plain HTTP to the host's own loopback address, by its literal.
TEST(PamArguments, PlainHttpToALoopbackLiteral) {
  const struct {
    const char* arg;
    const char* address;
    unsigned short port;
    const char* host;
    const char* path;
  } rows[] = {
      {"url=http://127.0.0.1:8420", "127.0.0.1", 8420, "127.0.0.1:8420", "/v1/verify"},
      {"url=http://127.1.2.3:8420/", "127.1.2.3", 8420, "127.1.2.3:8420", "/v1/verify"},
      {"url=http://[::1]:8420", "::1", 8420, "[::1]:8420", "/v1/verify"},
      {"url=http://127.0.0.1/otp", "127.0.0.1", 80, "127.0.0.1", "/otp/v1/verify"},
  };
  for (const auto& row : rows) {
    ModuleConfig config;
    std::string error;
    ASSERT_TRUE(parse({row.arg}, config, error)) << row.arg << ": " << error;
    EXPECT_FALSE(config.endpoint.https);
    EXPECT_EQ(config.endpoint.address, row.address) << row.arg;
    EXPECT_EQ(config.endpoint.port, row.port) << row.arg;
    EXPECT_EQ(config.endpoint.hostHeader, row.host) << row.arg;
    EXPECT_EQ(config.endpoint.verifyPath, row.path) << row.arg;
  }
}

// Each must fail closed: a typo in a stack line never quietly drops a setting.
TEST(PamArguments, MistakesAreRefused) {
  const std::vector<std::string> rows[] = {
      {"bogus"},           {"use_first_pass=1"}, {"hashed=no"},         {"debug=1"},
      {"url"},             {"url="},             {"url=ftp://h/"},      {"url=unix:"},
      {"url=unix:rel.sock"}, {"url=https://"},   {"url=https://h/?x=1"}, {"url=https://user:pw@h/"},
      // Plain HTTP only to a loopback literal: a name or another address
      // would carry the secret in the clear to whoever answers.
      {"url=http://otp.example.org:8420"}, {"url=http://localhost:8420"}, {"url=http://10.0.0.1:8420"},
      {"url=http://128.0.0.1:8420"}, {"url=http://[::2]:8420"}, {"url=http://127.0.0.1.example.org"},
      {"url=http://127.0.0.1:"}, {"url=http://127.0.0.1:65536"}, {"url=http://[::1"}, {"url=http://[::1]x"},
      {"url=https://h/a\x01b"},
      {"timeout=0"},       {"timeout=-1"},       {"timeout=301"},       {"timeout=1.5"},
      {"timeout="},        {"timeout=1000000000000000000000"},           {"token=%x"},
      {"token=%"},         {"secret_file=relative"}, {"ca_file="},      {"Hashed"},
  };
  for (const auto& args : rows) {
    ModuleConfig config;
    std::string error;
    EXPECT_FALSE(parse(args, config, error)) << args.front();
    EXPECT_FALSE(error.empty());
    // The message names the argument, never a value (which could be a secret typed in the wrong place).
    EXPECT_EQ(error.find("user:pw"), std::string::npos);
  }
}

TEST(PamArguments, LastSourceWins) {
  ModuleConfig config;
  std::string error;
  // Both options set the same field, so the later word on the line replaces the earlier one.
  ASSERT_TRUE(parse({"try_first_pass", "use_first_pass"}, config, error));
  EXPECT_EQ(config.source, PasscodeSource::kUseFirstPass);
}

// Rows: the token id rule the tool and the service apply, and user names an
// attacker can type.
TEST(PamTokenTemplate, ExpandsToValidIdsOnly) {
  struct Row {
    std::string templ, user;
    bool valid;
    std::string tokenId;
  };
  const Row rows[] = {
      {"%u", "alice", true, "alice"},
      {"%u@corp", "alice", true, "alice@corp"},
      {"otp:%u", "bob.smith", true, "otp:bob.smith"},
      {"%u%%", "a", false, ""},  // "a%" breaks the rule
      {"%u+%u", "a", true, "a+a"},
      {"%u", "%u", false, ""},  // a user is never read as a template
      {"x%u", "%%", false, ""},
      {"%u", "../etc/passwd", false, ""},
      {"%u", "al\"ice", false, ""},
      {"%u", "alice\n", false, ""},
      {"%u", "-alice", false, ""},
      {"%u", "", false, ""},
      {"%u", std::string(128, 'a'), true, std::string(128, 'a')},
      {"%u", std::string(129, 'a'), false, ""},
      {"%u", std::string(4000, 'a'), false, ""},
      {"t%u", std::string(127, 'a'), true, std::string("t").append(127, 'a')},
      {"t%u", std::string(128, 'a'), false, ""},
  };
  for (const Row& row : rows) {
    std::string tokenId;
    EXPECT_EQ(expandTokenTemplate(row.templ, row.user, tokenId), row.valid) << row.templ << " " << row.user.substr(0, 40);
    if (row.valid) { EXPECT_EQ(tokenId, row.tokenId); }
  }
}

// The body must read back as exactly the intended object whatever the token
// id holds, even an id the template would never let through.
TEST(PamRequestBody, ReadsBackAsTheIntendedObject) {
  PasscodeText passcode;
  ASSERT_TRUE(passcode.assignTyped("12345678"));
  const std::string tokens[] = {
      "alice", "al\"ice", "a\\\"b", "\",\"passcode\":\"00000000", "line\nbreak", "tab\t\x01\x1f",
      "\xc3\xa5lice", "\xff\xfe", "}{", std::string(128, '"'),
  };
  for (const std::string& token : tokens) {
    for (bool hashed : {false, true}) {
      RequestBody body;
      ASSERT_TRUE(buildVerifyBody(token, passcode, hashed, body));
      const auto json = nlohmann::json::parse(std::string(body.text, body.size), nullptr, false);
      ASSERT_TRUE(json.is_object()) << std::string(body.text, body.size);
      EXPECT_EQ(json.size(), hashed ? 3u : 2u);
      if (token.find('\xff') == std::string::npos) { EXPECT_EQ(json.value("user", ""), token); }
      EXPECT_EQ(json.value("passcode", ""), "12345678");
      if (hashed) { EXPECT_EQ(json.value("hashed", false), true); }
      // The second half of the next-passcode dialogue carries the state.
      RequestBody next;
      ASSERT_TRUE(buildVerifyBody(token, passcode, hashed, next, nullptr, "0123abcd"));
      const auto withState = nlohmann::json::parse(std::string(next.text, next.size), nullptr, false);
      ASSERT_TRUE(withState.is_object()) << std::string(next.text, next.size);
      EXPECT_EQ(withState.size(), hashed ? 4u : 3u);
      EXPECT_EQ(withState.value("state", ""), "0123abcd");
    }
  }
  // PINs of any characters but control ones, each escaped in place.
  for (const std::string& pin : std::vector<std::string>{"2468", "\"", "\\", "a\"b\\c",
                                                        "\",\"passcode\":\"1", "\xc3\xa5\xc3\xa5",
                                                        std::string(kPinLongest, '\\')}) {
    PinText text;
    ASSERT_TRUE(text.assign(pin.data(), pin.size())) << pin;
    RequestBody body;
    ASSERT_TRUE(buildVerifyBody("alice", passcode, false, body, &text)) << pin;
    const auto json = nlohmann::json::parse(std::string(body.text, body.size), nullptr, false);
    ASSERT_TRUE(json.is_object()) << std::string(body.text, body.size);
    EXPECT_EQ(json.size(), 3u);
    EXPECT_EQ(json.value("pin", ""), pin);
    EXPECT_EQ(json.value("passcode", ""), "12345678");
  }
  RequestBody body;
  EXPECT_FALSE(buildVerifyBody(std::string(4000, '\x01'), passcode, false, body)) << "does not fit";
  EXPECT_FALSE(buildVerifyBody("alice", PasscodeText(), false, body)) << "no passcode";
}

TEST(PamPasscode, TypedAndHashedForms) {
  PasscodeText passcode;
  for (const char* bad : {"", "1234567", "123456789", "1234567a", " 12345678", "12345678 ", "１２３４５６７８",
                          "1234  5678", "1234--5678", "1234_5678", "123 45678", "1234 567",
                          "1234 5678 ", "1234 56789", "1234\t5678", "1234 -5678", "1234"})
    EXPECT_FALSE(passcode.assignTyped(bad)) << bad;
  // The two groups a soft token shows, typed with one space or one hyphen.
  for (const char* grouped : {"1234 5678", "1234-5678"}) {
    ASSERT_TRUE(passcode.assignTyped(grouped)) << grouped;
    EXPECT_EQ(passcode.view(), "12345678");
  }
  EXPECT_FALSE(passcode.assignTyped(nullptr));
  EXPECT_TRUE(passcode.empty());
  ASSERT_TRUE(passcode.assignTyped("12345678"));
  ASSERT_TRUE(passcode.hashInPlace());
  // MD5("12345678"), as md5sum prints it.
  EXPECT_EQ(passcode.view(), "25d55ad283aa400af464c76d713c07ad");
  EXPECT_FALSE(passcode.hashInPlace()) << "hashed twice";
  EXPECT_TRUE(passcode.empty());
}

// What a holder types at the one prompt: the PIN, then the passcode whole or
// in two groups. Rows: every form of the passcode behind PINs that look like
// passcodes, separators and nothing; then what is no PIN and passcode.
TEST(PamPasscode, PinAndPasscodeTypedTogether) {
  const struct {
    const char* typed;
    const char* pin;
    const char* passcode;
  } split[] = {
      {"12345678", "", "12345678"},
      {"1234 5678", "", "12345678"},
      {"246812345678", "2468", "12345678"},
      {"24681234-5678", "2468", "12345678"},
      {"2468 12345678", "2468 ", "12345678"},
      {"1234 567812345678", "1234 5678", "12345678"},
      {"123456789", "1", "23456789"},
      {"a-b c1234 5678", "a-b c", "12345678"},
      // A backup code: twelve symbols without look-alikes, bare or grouped,
      // either case, sent bare in upper case.
      {"abcd-efgh-jkmn", "", "ABCDEFGHJKMN"},
      {"2468ABCD EFGH 2345", "2468", "ABCDEFGH2345"},
      {"2468abcdefgh", "", "2468ABCDEFGH"},
  };
  for (const auto& row : split) {
    PinText pin;
    PasscodeText passcode;
    ASSERT_TRUE(splitTyped(row.typed, pin, passcode)) << row.typed;
    EXPECT_EQ(pin.view(), row.pin) << row.typed;
    EXPECT_EQ(passcode.view(), row.passcode) << row.typed;
  }
  const std::string tooLong = std::string(kPinLongest + 1, '1') + "12345678";
  for (const std::string& bad : {std::string(), std::string("1234567"), std::string("2468abcdefgi"),
                                std::string("2468ABCD-EFGH-JKM0"),
                                std::string("2468 1234 567"), std::string("24\t6812345678"),
                                tooLong}) {
    PinText pin;
    PasscodeText passcode;
    EXPECT_FALSE(splitTyped(bad.c_str(), pin, passcode)) << bad;
    EXPECT_TRUE(pin.empty());
    EXPECT_TRUE(passcode.empty());
  }
}

// A PIN goes only as the service's contract takes it: well-formed UTF-8
// that its JSON parser reads, without control characters. Rows name the
// forms the holder may type and those that are no PIN; then every sequence
// of one and two bytes, and of three and four with each second byte,
// checked against the parser the service reads requests with.
TEST(PamPasscode, APinIsWhatTheServiceTakes) {
  const struct {
    const char* what;
    std::string pin;
    bool taken;
  } rows[] = {
      {"ASCII", "2468", true},
      {"two-byte characters", "\xc3\xa5\xc3\xa6", true},
      {"a three-byte character", "\xe2\x82\xac", true},
      {"a four-byte character", "\xf0\x9f\x94\x91", true},
      {"the last character", "\xf4\x8f\xbf\xbf", true},
      {"a C1 character", "\xc2\x85", true},
      {"0xff", "\xff", false},
      {"0xff before digits", "\xff" "1234", false},
      {"a lone continuation byte", "\x80", false},
      {"Latin-1", "p\xe5" "ss", false},
      {"an overlong slash", "\xc0\xaf", false},
      {"an overlong NUL", "\xc0\x80", false},
      {"an overlong three-byte form", "\xe0\x80\xaf", false},
      {"a surrogate", "\xed\xa0\x80", false},
      {"past U+10FFFF", "\xf4\x90\x80\x80", false},
      {"a five-byte form", "\xf8\x88\x80\x80\x80", false},
      {"cut short", "\xe2\x82", false},
      {"cut short at the end", "1234\xf0\x9f\x94", false},
      {"a tab", "12\t34", false},
      {"DEL", "12\x7f", false},
  };
  for (const auto& row : rows) {
    PinText text;
    EXPECT_EQ(text.assign(row.pin.data(), row.pin.size()), row.taken) << row.what;
    EXPECT_EQ(text.empty(), !row.taken || row.pin.empty()) << row.what;
  }
  // The oracle: the service's parser reads the PIN as a JSON string.
  const auto serviceTakes = [](const std::string& pin) {
    std::string json = "\"";
    for (const char c : pin) {
      if (c == '"' || c == '\\') json += '\\';
      json += c;
    }
    json += '"';
    const auto byte = [](char c) { return static_cast<unsigned char>(c); };
    const bool control = std::any_of(pin.begin(), pin.end(), [&](char c) { return byte(c) < 0x20 || byte(c) == 0x7f; });
    return !control && !nlohmann::json::parse(json, nullptr, false).is_discarded();
  };
  std::vector<std::string> sequences;
  for (int a = 0; a < 256; ++a) {
    sequences.push_back(std::string(1, static_cast<char>(a)));
    for (int b = 0; b < 256; ++b) {
      sequences.push_back({static_cast<char>(a), static_cast<char>(b)});
      if (a < 0xe0 || a > 0xf7) continue;
      for (const int c : {0x7f, 0x80, 0xbf, 0xc0}) {
        sequences.push_back({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)});
        sequences.push_back({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), '\x80'});
        sequences.push_back({static_cast<char>(a), static_cast<char>(b), '\x80', static_cast<char>(c)});
      }
    }
  }
  int differ = 0;
  for (const std::string& pin : sequences) {
    PinText text;
    if (text.assign(pin.data(), pin.size()) != serviceTakes(pin) && ++differ <= 5)
      ADD_FAILURE() << "PIN bytes " << testing::PrintToString(pin);
  }
  EXPECT_EQ(differ, 0);
}

// Rows: the service's answers in the contract, and what else can come back.
TEST(PamServiceAnswer, EveryAnswerHasOnePamResult) {
  struct Row {
    long status;
    std::string body;
    int pamCode;
    long retryAfter;
  };
  const Row rows[] = {
      {200, R"({"result":"accepted"})", PAM_SUCCESS, -1},
      {200, R"({"result":"rejected"})", PAM_AUTH_ERR, -1},
      {200, R"({"result":"unknown"})", PAM_AUTH_ERR, -1},
      {200, R"({"result":"damaged"})", PAM_AUTH_ERR, -1},
      // A refusal without a delay is a disabled token: told as a wrong
      // passcode; only throttling gives PAM_MAXTRIES.
      {200, R"({"result":"refused"})", PAM_AUTH_ERR, -1},
      {200, R"({"result":"refused","retry_after":42})", PAM_MAXTRIES, 42},
      {200, R"({"result":"refused","retry_after":-5})", PAM_AUTH_ERR, -1},
      {200, R"({"result":"refused","retry_after":"soon"})", PAM_AUTH_ERR, -1},
      {200, R"({"result":"accepted","extra":[1,2,3]})", PAM_SUCCESS, -1},
      // Outside the contract: a failed login, never an unavailable service.
      {200, R"({"result":"Accepted"})", PAM_AUTH_ERR, -1},
      {200, R"({"result":true})", PAM_AUTH_ERR, -1},
      {200, R"({"status":"accepted"})", PAM_AUTH_ERR, -1},
      {200, R"(["accepted"])", PAM_AUTH_ERR, -1},
      {200, R"("accepted")", PAM_AUTH_ERR, -1},
      {200, R"({"result":"accepted")", PAM_AUTH_ERR, -1},
      {200, "", PAM_AUTH_ERR, -1},
      {201, R"({"result":"accepted"})", PAM_AUTH_ERR, -1},
      {204, "", PAM_AUTH_ERR, -1},
      {302, "", PAM_AUTH_ERR, -1},
      // Every 4xx: the service judged the request and refused it.
      {400, R"({"error":"bad token"})", PAM_AUTH_ERR, -1},
      {401, R"({"error":"unauthorized"})", PAM_AUTH_ERR, -1},
      {403, R"({"result":"accepted"})", PAM_AUTH_ERR, -1},
      {404, R"({"error":"no such endpoint"})", PAM_AUTH_ERR, -1},
      {413, R"({"error":"too large"})", PAM_AUTH_ERR, -1},
      {415, "", PAM_AUTH_ERR, -1},
      {429, "", PAM_AUTH_ERR, -1},
      {499, "", PAM_AUTH_ERR, -1},
      // Only a service that cannot verify now, or cannot be reached, is
      // unavailable.
      {500, R"({"result":"accepted"})", PAM_AUTHINFO_UNAVAIL, -1},
      {502, "", PAM_AUTHINFO_UNAVAIL, -1},
      {503, R"({"error":"store unavailable"})", PAM_AUTHINFO_UNAVAIL, -1},
      {599, "", PAM_AUTHINFO_UNAVAIL, -1},
      {0, "", PAM_AUTHINFO_UNAVAIL, -1},
      // next_passcode only with a state the module can send back as it
      // stands; a dialogue left unfinished logs nobody in.
      {200, R"({"result":"next_passcode","state":"0123abcdef"})", PAM_AUTH_ERR, -1},
      {200, R"({"result":"next_passcode"})", PAM_AUTH_ERR, -1},
      {200, R"({"result":"next_passcode","state":""})", PAM_AUTH_ERR, -1},
      {200, R"({"result":"next_passcode","state":"0123ABCD"})", PAM_AUTH_ERR, -1},
      {200, R"({"result":"next_passcode","state":"ab\",\"token\":\"bob"})", PAM_AUTH_ERR, -1},
      {200, R"({"result":"next_passcode","state":42})", PAM_AUTH_ERR, -1},
      {200, R"({"result":"next_passcode","state":")" + std::string(257, 'a') + "\"}",
       PAM_AUTH_ERR, -1},
  };
  for (const Row& row : rows) {
    const ServiceAnswer answer = readVerifyAnswer(row.status, row.body);
    EXPECT_EQ(pamCodeOf(answer), row.pamCode) << row.status << " " << row.body;
    EXPECT_EQ(answer.verdict == Verdict::kNextPasscode, !answer.state.empty()) << row.body;
    EXPECT_EQ(answer.retryAfter, row.retryAfter) << row.body;
    const bool fault = answer.verdict == Verdict::kUnavailable || answer.verdict == Verdict::kFailed;
    EXPECT_EQ(fault, !answer.problem.empty()) << row.status << " " << row.body;
  }
}

// Every result of the service's table reads in the module as the table says
// (a throttled refusal carries its delay, a next_passcode its state).
TEST(PamServiceAnswer, EveryResultKindAsTheTableSays) {
  using service::PamAnswer;
  const auto pamCode = [](PamAnswer answer) {
    switch (answer) {
      case PamAnswer::kSuccess: return PAM_SUCCESS;
      case PamAnswer::kAuthErr: return PAM_AUTH_ERR;
      case PamAnswer::kMaxTries: return PAM_MAXTRIES;
      case PamAnswer::kUnavailable: break;
    }
    return PAM_AUTHINFO_UNAVAIL;
  };
  for (const service::ResultKind& kind : service::kResultKinds) {
    nlohmann::json body{{"result", kind.name}};
    if (kind.outcome == service::Outcome::kRefused) body["retry_after"] = 30;
    if (kind.outcome == service::Outcome::kNextPasscode) body["state"] = "0123abcdef";
    const ServiceAnswer answer = readVerifyAnswer(kind.httpStatus, body.dump());
    EXPECT_EQ(pamCodeOf(answer), pamCode(kind.pam)) << kind.name;
  }
}

TEST(PamLogText, HostileTextStaysOnOneShortLine) {
  EXPECT_EQ(printableForLog("alice"), "alice");
  // The backslash is escaped as well, so a typed \x0a cannot be mistaken for a real newline that
  // was escaped.
  EXPECT_EQ(printableForLog("a\nb\\c\x7f"), "a\\x0ab\\x5cc\\x7f");
  // Long text is cut after 64 characters and marked with three dots, which makes 67 in all.
  EXPECT_EQ(printableForLog(std::string(4000, 'a')), std::string(64, 'a') + "...");
}

}  // namespace
}  // namespace quorvin::pam

namespace quorvin::pam {
namespace {

// What PAM items may hold, cut to what the service keeps without splitting
// a UTF-8 sequence; other bytes are left for the JSON encoding and the
// service.
TEST(PamLoginOrigin, ItemsAreCutAtACharacterBoundary) {
  const std::string euro = "\xe2\x82\xac";
  const struct {
    const char* what;
    const char* item;
    std::string sent;
  } rows[] = {
      {"not set", nullptr, ""},
      {"short", "ssh", "ssh"},
      {"control characters go as they are", "a\nb\x1b", "a\nb\x1b"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(originField(row.item), row.sent);
  }
  const std::string exact(kMaxOriginBytes, 'h');
  EXPECT_EQ(originField(exact.c_str()), exact);
  EXPECT_EQ(originField((exact + "h").c_str()), exact);
  // A character across the bound goes whole or not at all.
  const std::string across = std::string(kMaxOriginBytes - 1, 'h') + euro;
  EXPECT_EQ(originField(across.c_str()), std::string(kMaxOriginBytes - 1, 'h'));
  const std::string fits = std::string(kMaxOriginBytes - 3, 'h') + euro + "h";
  EXPECT_EQ(originField(fits.c_str()), std::string(kMaxOriginBytes - 3, 'h') + euro);
}

// The origin goes in the body beside the token, each field only when told,
// and the body still fits at its largest.
TEST(PamRequestBody, CarriesTheOriginThatWasTold) {
  PasscodeText passcode;
  ASSERT_TRUE(passcode.assignTyped("12345678"));
  RequestBody body;
  ASSERT_TRUE(buildVerifyBody("alice", passcode, false, body, nullptr, {}, {"sshd", "198.51.100.7", ""}));
  auto json = nlohmann::json::parse(std::string(body.text, body.size));
  EXPECT_EQ(json, (nlohmann::json{{"user", "alice"}, {"passcode", "12345678"},
                                  {"pam_service", "sshd"}, {"pam_rhost", "198.51.100.7"}}));
  const std::string worst(kMaxOriginBytes, '\x01');
  ASSERT_TRUE(buildVerifyBody(std::string(kMaxTokenIdLength, '\x01'), passcode, true, body,
                              nullptr, {}, {worst, worst, worst}));
  json = nlohmann::json::parse(std::string(body.text, body.size));
  EXPECT_EQ(json["pam_tty"], worst);
}

}  // namespace
}  // namespace quorvin::pam
