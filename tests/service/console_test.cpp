// The help desk's console through its own listener, as a browser uses it:
// logins that take a password and a passcode, sessions with their cookie
// and CSRF token, every route of the API by role, the events its actions
// leave, and the headers that keep its pages to themselves. On SQLite and
// PostgreSQL; the service is the built binary on loopback.
#include <nlohmann/json.hpp>

#include <regex>
#include <set>
#include <thread>

#include "../tools/enrolment_link.h"
#include "service/console/console_api.h"
#include "service_fixture.h"

namespace quorvin::test {
namespace {

using Json = nlohmann::json;

constexpr char kPassword[] = "a long console password";

// One browser: its cookie and CSRF token, kept between calls.
struct Browser {
  Target target;
  std::string cookie;  // "name=value", as the Cookie header sends it
  std::string csrf;
};

std::string setCookieOf(const HttpAnswer& answer) {
  std::smatch match;
  static const std::regex line("[Ss]et-[Cc]ookie: ([^\r\n]*)");
  return std::regex_search(answer.headers, match, line) ? match[1].str() : "";
}

HttpAnswer call(Browser& browser, const std::string& method, const std::string& path,
                const std::string& body = "", bool withCsrf = true) {
  HttpCall request;
  request.method = method;
  request.path = path;
  request.body = body;
  request.headers = {"Content-Type: application/json"};
  if (!browser.cookie.empty()) request.headers.push_back("Cookie: " + browser.cookie);
  if (withCsrf && !browser.csrf.empty()) request.headers.push_back("X-CSRF-Token: " + browser.csrf);
  return send(browser.target, request);
}

HttpAnswer login(Browser& browser, const std::string& name, const std::string& password,
                 const std::string& passcode) {
  const HttpAnswer answer =
      call(browser, "POST", "/console/api/login",
           Json{{"name", name}, {"password", password}, {"passcode", passcode}}.dump());
  if (answer.status == 200) {
    const std::string cookie = setCookieOf(answer);
    browser.cookie = cookie.substr(0, cookie.find(';'));
    browser.csrf = Json::parse(answer.body)["csrf"].get<std::string>();
  }
  return answer;
}

class ConsoleTest : public ServiceTest {
 protected:
  // startConsole starts the service with a console on a loopback port of
  // its own and returns a browser pointed at it.
  Browser startConsole(const std::vector<std::string>& extraEnv = {},
                       const std::vector<std::string>& extraArgs = {}) {
    std::vector<std::string> args{"--console-listen", "127.0.0.1:0", "--console-files", pages()};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    service_ = startService(args, extraEnv);
    const std::regex listening("console listening on 127\\.0\\.0\\.1:([0-9]+)");
    std::smatch match;
    EXPECT_TRUE(waitFor(
        [&] {
          log_ = readFile(service_.logPath);
          return std::regex_search(log_, match, listening);
        },
        10))
        << log_;
    console_ = service_;
    console_.port = match.empty() ? 0 : std::stoi(match[1]);
    return Browser{Target(&console_, true), "", ""};
  }

  // A built console of one page, as --console-files serves it.
  std::string pages() {
    const std::string dir = scratch_.file("pages");
    std::filesystem::create_directories(dir + "/assets");
    writeFile(dir + "/index.html", "<!doctype html><title>console</title>");
    writeFile(dir + "/assets/app-1234.js", "export {};");
    return dir;
  }

  // account issues a token for |name| and makes it a console account.
  void account(const std::string& name, const std::string& role) {
    issue(name + "-token");
    const ToolRun added = run({"console-account", "add", name, "--role", role, "--token",
                               name + "-token"},
                              std::string(kPassword) + "\n");
    ASSERT_EQ(added.status, 0) << added.err;
  }

  // Each login spends a passcode: the next one is a minute later.
  std::string nextPasscode(const std::string& name) {
    return passcodeOf(kSeedHex, kNowStep + steps_[name]++);
  }

  Browser loggedIn(Browser browser, const std::string& name) {
    const HttpAnswer answer = login(browser, name, kPassword, nextPasscode(name));
    EXPECT_EQ(answer.status, 200) << answer.body;
    return browser;
  }

  ServiceProcess service_;
  ServiceProcess console_;
  std::string log_;
  std::map<std::string, int> steps_;
};
INSTANTIATE_TEST_SUITE_P(Stores, ConsoleTest, storeBackends(), backendName);

TEST_P(ConsoleTest, LoginTakesPasswordAndPasscodeAndAnswersEveryWrongPartAlike) {
  account("hd", "helpdesk");
  Browser browser = startConsole();
  const std::string passcode = passcodeOf(kSeedHex, kNowStep);
  const HttpAnswer wrongPassword = login(browser, "hd", "not the password at all", passcode);
  const HttpAnswer wrongPasscode =
      login(browser, "hd", kPassword, "00000000");
  const HttpAnswer unknownName = login(browser, "nobody", kPassword, passcode);
  const HttpAnswer malformed = call(browser, "POST", "/console/api/login", "{\"name\": 1}");
  for (const HttpAnswer* answer : {&wrongPassword, &wrongPasscode, &unknownName, &malformed}) {
    EXPECT_EQ(answer->status, 401);
    EXPECT_EQ(answer->body, wrongPassword.body);
    EXPECT_EQ(setCookieOf(*answer), "");
  }
  // The passcode of the wrong password was spent: it cannot log in again.
  EXPECT_EQ(login(browser, "hd", kPassword, passcode).status, 401);
  const HttpAnswer right = login(browser, "hd", kPassword, passcodeOf(kSeedHex, kNowStep + 1));
  ASSERT_EQ(right.status, 200) << right.body;
  const std::string cookie = setCookieOf(right);
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos) << cookie;
  EXPECT_EQ(cookie.find("Secure"), std::string::npos) << "loopback is plain HTTP: " << cookie;
  const HttpAnswer session = call(browser, "GET", "/console/api/session");
  ASSERT_EQ(session.status, 200);
  EXPECT_EQ(Json::parse(session.body)["name"], "hd");
  EXPECT_EQ(Json::parse(session.body)["role"], "helpdesk");
  EXPECT_EQ(Json::parse(session.body)["csrf"], browser.csrf);

  EXPECT_EQ(call(browser, "POST", "/console/api/logout").status, 204);
  EXPECT_EQ(call(browser, "GET", "/console/api/session").status, 401);

  // Nothing typed reaches the service's log or an event.
  const std::string events = run({"log", "--json", "--limit", "1000"}).out;
  for (const std::string& secret : {std::string(kPassword), passcode,
                                    std::string("not the password at all")}) {
    EXPECT_EQ(readFile(service_.logPath).find(secret), std::string::npos) << secret;
    EXPECT_EQ(events.find(secret), std::string::npos) << secret;
  }
  const Json logged = Json::parse(events);
  int refusedLogins = 0, doneLogins = 0;
  for (const Json& event : logged) {
    if (event["console_action"] != "login") continue;
    (event["result"] == "done" ? doneLogins : refusedLogins)++;
    EXPECT_EQ(event["front_end"], "console");
    EXPECT_TRUE(event["peer"].get<std::string>().rfind("127.0.0.1:", 0) == 0) << event;
  }
  EXPECT_EQ(refusedLogins, 5);
  EXPECT_EQ(doneLogins, 1);
  // A name that is no account had its passcode verified all the same, as
  // a wrong one is, against a token no token can be called: the malformed
  // body's and the unknown name's.
  int standIns = 0;
  for (const Json& event : logged)
    if (event["token"] == "-") {
      ++standIns;
      EXPECT_EQ(event["result"], "unknown") << event;
      EXPECT_EQ(event["front_end"], "console") << event;
    }
  EXPECT_EQ(standIns, 2);
}

TEST_P(ConsoleTest, FailedLoginsAreThrottledWithoutSpendingThePasscode) {
  account("hd", "helpdesk");
  // From the fifth failure in a row, refused for two seconds: the count
  // keeps whole seconds, so a second's delay may end at once.
  Browser browser = startConsole({"QUORVIN_THROTTLE_FIRST_DELAY=2"});
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(login(browser, "hd", "a wrong password here", "00000000").status, 401);
  const std::string passcode = passcodeOf(kSeedHex, kNowStep);
  const HttpAnswer refused = login(browser, "hd", kPassword, passcode);
  EXPECT_EQ(refused.status, 429) << refused.body;
  // Names that do not exist are counted alike.
  for (int i = 0; i < 5; ++i) login(browser, "ghost", "a wrong password here", "00000000");
  EXPECT_EQ(login(browser, "ghost", kPassword, passcode).status, 429);
  std::this_thread::sleep_for(std::chrono::milliseconds(3100));
  EXPECT_EQ(login(browser, "hd", kPassword, passcode).status, 200) << "the passcode was not spent";
}

// Every route of the table, for every role: refused with 403 exactly when
// the role is not among the route's. Targets that do not exist, so that a
// route let through answers 404 or 400 rather than changing anything.
TEST_P(ConsoleTest, EveryRouteIsRefusedOutsideItsRoles) {
  const std::pair<const char*, store::ConsoleRole> roles[] = {
      {"admin", store::ConsoleRole::kAdmin},
      {"helpdesk", store::ConsoleRole::kHelpdesk},
      {"auditor", store::ConsoleRole::kAuditor}};
  for (const auto& [name, role] : roles) account(name, name);
  Browser fresh = startConsole();
  int checked = 0;
  for (const auto& [name, role] : roles) {
    Browser browser = loggedIn(fresh, name);
    for (const service::console::ConsoleRoute& route : service::console::consoleRoutes()) {
      if (std::string(route.path) == "/console/api/logout") continue;  // would end the session
      std::string path = route.path;
      if (const auto hole = path.find("{}"); hole != std::string::npos)
        path.replace(hole, 2, "absent");
      const HttpAnswer answer = call(browser, route.method, path, "{}");
      const bool admitted = (route.roles & service::console::maskOf(role)) != 0;
      EXPECT_EQ(answer.status == 403, !admitted)
          << name << " " << route.method << " " << path << ": " << answer.status << " "
          << answer.body;
      EXPECT_NE(answer.status, 401) << name << " " << path;
      ++checked;
    }
  }
  EXPECT_GE(checked, 3 * 17);
  // Each refusal is an event of its own, with the account and role.
  int refusals = 0;
  for (const Json& event : Json::parse(run({"log", "--json", "--limit", "1000"}).out))
    if (event["result"] == "refused (role)") {
      ++refusals;
      EXPECT_NE(event["console_role"], "admin") << event;
    }
  EXPECT_GT(refusals, 0);
}

TEST_P(ConsoleTest, AChangeWithoutTheSessionsCsrfTokenIsRefused) {
  account("hd", "helpdesk");
  issue("alice");
  Browser browser = loggedIn(startConsole(), "hd");
  const std::string path = "/console/api/tokens/alice/disable";
  EXPECT_EQ(call(browser, "POST", path, "", false).status, 403);
  Browser forged = browser;
  forged.csrf = std::string(64, '0');
  EXPECT_EQ(call(forged, "POST", path).status, 403);
  HttpCall crossSite;
  crossSite.path = path;
  crossSite.headers = {"Cookie: " + browser.cookie, "X-CSRF-Token: " + browser.csrf,
                       "Sec-Fetch-Site: cross-site"};
  EXPECT_EQ(send(browser.target, crossSite).status, 403);
  EXPECT_EQ(run({"list"}).out.find("disabled"), std::string::npos) << "nothing was disabled";
  EXPECT_EQ(call(browser, "POST", path).status, 200);
  EXPECT_NE(run({"list"}).out.find("disabled"), std::string::npos);
}

TEST_P(ConsoleTest, ASessionEndsWhenIdle) {
  account("hd", "helpdesk");
  // A build with the testing clock takes a shorter idle time.
  Browser browser = loggedIn(startConsole({"QUORVIN_TESTING_CONSOLE_IDLE=3"}), "hd");
  EXPECT_EQ(call(browser, "GET", "/console/api/session").status, 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_EQ(call(browser, "GET", "/console/api/session").status, 200) << "a request keeps it";
  std::this_thread::sleep_for(std::chrono::milliseconds(4200));
  EXPECT_EQ(call(browser, "GET", "/console/api/session").status, 401);
}

TEST_P(ConsoleTest, AHelpDeskFindsATokenSeesItsFailuresAndUnlocksIt) {
  account("hd", "helpdesk");
  issue("alice");
  ASSERT_EQ(run({"label", "alice", "Alice Example"}).status, 0);
  for (int i = 0; i < 30; ++i) issue("user" + std::to_string(100 + i));
  Browser browser = loggedIn(startConsole(), "hd");
  // Failures through the verification listener, with where they came from.
  const Target verifier = unixTarget(service_);
  for (int i = 0; i < 6; ++i) {
    HttpCall pam = verifyCall("alice", "1234567" + std::to_string(i));
    pam.body = Json{{"token", "alice"}, {"passcode", "1234567" + std::to_string(i)},
                    {"pam_service", "sshd"}, {"pam_rhost", "203.0.113.9"}, {"pam_tty", "ssh"}}
                   .dump();
    send(verifier, pam);
  }

  const HttpAnswer found = call(browser, "GET", "/console/api/tokens?q=alice%20EX");
  ASSERT_EQ(found.status, 200) << found.body;
  const Json tokens = Json::parse(found.body)["tokens"];
  ASSERT_EQ(tokens.size(), 1u) << found.body;
  EXPECT_EQ(tokens[0]["token"], "alice");
  EXPECT_EQ(tokens[0]["label"], "Alice Example");
  EXPECT_TRUE(tokens[0]["locked"].get<bool>());

  const HttpAnswer detail = call(browser, "GET", "/console/api/tokens/alice");
  ASSERT_EQ(detail.status, 200);
  const Json shown = Json::parse(detail.body);
  EXPECT_EQ(shown["failures"], 5);
  bool sawOrigin = false;
  for (const Json& event : shown["events"])
    if (event["result"] == "rejected" && event["pam_rhost"] == "203.0.113.9" &&
        event["pam_tty"] == "ssh" && event["explained"].get<std::string>().find("wrong") !=
                                         std::string::npos)
      sawOrigin = true;
  EXPECT_TRUE(sawOrigin) << detail.body;

  const HttpAnswer unlocked = call(browser, "POST", "/console/api/tokens/alice/unlock");
  ASSERT_EQ(unlocked.status, 200) << unlocked.body;
  EXPECT_EQ(Json::parse(unlocked.body)["cleared"], 5);
  EXPECT_EQ(Json::parse(call(browser, "GET", "/console/api/tokens/alice").body)["failures"], 0);

  // The unlock is in the token's own log, with who did it.
  bool logged = false;
  for (const Json& event : Json::parse(run({"log", "alice", "--json"}).out))
    if (event["console_action"] == "unlock")
      logged = event["console_account"] == "hd" && event["console_role"] == "helpdesk" &&
               event["console_target"] == "token alice" && event["result"] == "done";
  EXPECT_TRUE(logged);

  // Pages of the whole list follow each other without a gap.
  std::vector<std::string> all;
  std::string after;
  for (int page = 0; page < 10; ++page) {
    const Json answer = Json::parse(
        call(browser, "GET", "/console/api/tokens?limit=7&after=" + after).body);
    for (const Json& token : answer["tokens"]) all.push_back(token["token"]);
    if (answer["next"].is_null()) break;
    after = answer["next"];
  }
  EXPECT_EQ(all.size(), 32u);  // alice, hd-token and the 30 users
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
}

TEST_P(ConsoleTest, AnswersKeepThePagesToThemselves) {
  issue("alice");
  Browser browser = startConsole();
  const HttpAnswer page = call(browser, "GET", "/console/");
  const HttpAnswer asset = call(browser, "GET", "/console/assets/app-1234.js");
  const HttpAnswer api = call(browser, "GET", "/console/api/session");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(asset.status, 200);
  EXPECT_EQ(api.status, 401);
  for (const HttpAnswer* answer : {&page, &asset, &api}) {
    EXPECT_NE(answer->headers.find("Content-Security-Policy: default-src 'self';"),
              std::string::npos);
    EXPECT_NE(answer->headers.find("frame-ancestors 'none'"), std::string::npos);
    EXPECT_EQ(answer->headers.find("unsafe-inline"), std::string::npos);
    EXPECT_NE(answer->headers.find("X-Frame-Options: DENY"), std::string::npos);
    EXPECT_NE(answer->headers.find("X-Content-Type-Options: nosniff"), std::string::npos);
  }
  EXPECT_NE(api.headers.find("Cache-Control: no-store"), std::string::npos);
  EXPECT_NE(asset.headers.find("text/javascript"), std::string::npos);
  // Nothing outside the built pages is served.
  for (const char* path : {"/console/assets/../index.html", "/console/assets/.hidden.js",
                           "/etc/passwd", "/console/assets/%2e%2e%2findex.html"})
    EXPECT_EQ(call(browser, "GET", path).status, 404) << path;
  HttpCall large;
  large.path = "/console/api/login";
  large.body = std::string(8192, ' ');
  EXPECT_EQ(send(browser.target, large).status, 413);
}

TEST_P(ConsoleTest, AnAccountRowEditedWithoutTheKeyNeverLogsIn) {
  account("aud", "auditor");
  sql("UPDATE console_accounts SET role = 'admin' WHERE name = 'aud'");
  Browser browser = startConsole();
  EXPECT_EQ(login(browser, "aud", kPassword, passcodeOf(kSeedHex, kNowStep)).status, 401);
  EXPECT_NE(run({"console-account", "list"}).out.find("damaged"), std::string::npos);
}

TEST_P(ConsoleTest, AnAdminManagesAccountsAndAHelpDeskCannot) {
  account("root", "admin");
  account("hd", "helpdesk");
  issue("carol");
  Browser fresh = startConsole();
  Browser admin = loggedIn(fresh, "root");
  Browser helpdesk = loggedIn(fresh, "hd");
  const std::string body = Json{{"name", "carol"}, {"role", "auditor"}, {"token", "carol"},
                                {"password", "carol's own long password"}}
                               .dump();
  EXPECT_EQ(call(helpdesk, "POST", "/console/api/accounts", body).status, 403);
  EXPECT_EQ(call(admin, "POST", "/console/api/accounts", body).status, 201);
  EXPECT_EQ(call(admin, "POST", "/console/api/accounts/carol/role",
                 Json{{"role", "helpdesk"}}.dump())
                .status,
            200);
  const Json listed = Json::parse(call(admin, "GET", "/console/api/accounts").body);
  bool carol = false;
  for (const Json& account : listed["accounts"])
    carol = carol || (account["name"] == "carol" && account["role"] == "helpdesk" &&
                      !account.contains("password_hash"));
  EXPECT_TRUE(carol) << listed;
  // A helpdesk's own role change takes effect at its next request.
  EXPECT_EQ(call(admin, "POST", "/console/api/accounts/hd/role",
                 Json{{"role", "auditor"}}.dump()).status, 200);
  EXPECT_EQ(call(helpdesk, "POST", "/console/api/tokens/carol/unlock").status, 403);
  EXPECT_EQ(call(admin, "DELETE", "/console/api/accounts/hd").status, 204);
  EXPECT_EQ(call(helpdesk, "GET", "/console/api/session").status, 401);
  EXPECT_EQ(run({"log", "--json"}).out.find("carol's own long password"), std::string::npos);
}

// A user as the help desk serves one: found by user name, their failures
// with origins, unlocked, a PIN set without the console ever showing it,
// backup codes handed over once, a token resynchronised with two passcodes;
// and an auditor refused each change.
TEST_P(ConsoleTest, AHelpDeskServesAUserByName) {
  account("hd", "helpdesk");
  account("au", "auditor");
  issue("phone7");
  ASSERT_EQ(run({"assign", "phone7", "aliceex"}).status, 0);
  ASSERT_EQ(run({"label", "phone7", "Alice Example"}).status, 0);
  issue("other1");
  Browser fresh = startConsole();
  Browser helpdesk = loggedIn(fresh, "hd");
  Browser auditor = loggedIn(fresh, "au");
  const Target verifier = unixTarget(service_);
  for (int i = 0; i < 6; ++i) {
    HttpCall pam = verifyCall("aliceex", "");
    pam.body = Json{{"user", "aliceex"}, {"passcode", "1234567" + std::to_string(i)},
                    {"pam_service", "sshd"}, {"pam_rhost", "203.0.113.9"}, {"pam_tty", "pts/3"}}
                   .dump();
    send(verifier, pam);
  }

  // The user's name finds the token it owns, though neither id nor label holds it.
  const Json found =
      Json::parse(call(helpdesk, "GET", "/console/api/tokens?q=ALICEEX").body)["tokens"];
  ASSERT_EQ(found.size(), 1u) << found;
  EXPECT_EQ(found[0]["token"], "phone7");
  EXPECT_EQ(found[0]["owner"], "aliceex");
  // The list shows the user's count, the one that locks the token's logins.
  EXPECT_EQ(found[0]["failures"], 5);
  EXPECT_TRUE(found[0]["locked"].get<bool>());
  EXPECT_EQ(Json::parse(call(helpdesk, "GET", "/console/api/tokens/phone7").body)["owner"],
            "aliceex");

  const HttpAnswer shown = call(helpdesk, "GET", "/console/api/users/aliceex");
  ASSERT_EQ(shown.status, 200) << shown.body;
  const Json user = Json::parse(shown.body);
  EXPECT_TRUE(user["owns_tokens"].get<bool>());
  EXPECT_EQ(user["failures"], 5);
  EXPECT_TRUE(user["locked"].get<bool>());
  EXPECT_FALSE(user["last_failure"].is_null());
  ASSERT_EQ(user["tokens"].size(), 1u);
  EXPECT_EQ(user["tokens"][0]["label"], "Alice Example");
  bool sawOrigin = false;
  for (const Json& event : user["events"])
    sawOrigin = sawOrigin || (event["pam_rhost"] == "203.0.113.9" && event["pam_tty"] == "pts/3");
  EXPECT_TRUE(sawOrigin) << shown.body;
  EXPECT_EQ(call(helpdesk, "GET", "/console/api/users/nobody").status, 404);

  // Every change of these routes is refused to the auditor, and changes nothing.
  const std::pair<const char*, std::string> changes[] = {
      {"/console/api/users/aliceex/unlock", ""},
      {"/console/api/users/aliceex/pin", Json{{"pin", "48213"}}.dump()},
      {"/console/api/users/aliceex/pin/clear", ""},
      {"/console/api/users/aliceex/backup-codes", ""},
      {"/console/api/tokens/phone7/resync", Json{{"first", "12345678"}, {"next", "12345679"}}.dump()}};
  for (const auto& [path, body] : changes)
    EXPECT_EQ(call(auditor, "POST", path, body).status, 403) << path;
  EXPECT_EQ(Json::parse(call(helpdesk, "GET", "/console/api/users/aliceex").body)["failures"], 5);

  const HttpAnswer unlocked = call(helpdesk, "POST", "/console/api/users/aliceex/unlock");
  ASSERT_EQ(unlocked.status, 200) << unlocked.body;
  EXPECT_EQ(Json::parse(unlocked.body)["cleared"], 5);

  // A PIN the policy refuses is said so without quoting it; then one is set,
  // the user's (one for all its tokens), as `quorvin pin set aliceex` would.
  const HttpAnswer shortPin =
      call(helpdesk, "POST", "/console/api/users/aliceex/pin", Json{{"pin", "97"}}.dump());
  EXPECT_EQ(shortPin.status, 400);
  EXPECT_EQ(shortPin.body.find("97"), std::string::npos) << shortPin.body;
  const std::string pin = "48213";
  const HttpAnswer pinSet =
      call(helpdesk, "POST", "/console/api/users/aliceex/pin", Json{{"pin", pin}}.dump());
  ASSERT_EQ(pinSet.status, 200) << pinSet.body;
  EXPECT_TRUE(Json::parse(pinSet.body)["users_pin"].get<bool>());
  EXPECT_TRUE(Json::parse(run({"user", "aliceex", "--json"}).out)["pin"].get<bool>());

  // Backup codes: in the one answer that issues them, never again.
  const HttpAnswer issued = call(helpdesk, "POST", "/console/api/users/aliceex/backup-codes");
  ASSERT_EQ(issued.status, 200) << issued.body;
  const Json codes = Json::parse(issued.body)["codes"];
  ASSERT_EQ(codes.size(), 10u);
  const std::string code = codes[3];
  HttpCall withCode = verifyCall("aliceex", "");
  withCode.body = Json{{"user", "aliceex"}, {"passcode", code}, {"pin", pin}}.dump();
  EXPECT_EQ(resultOf(send(verifier, withCode)), "accepted");
  EXPECT_EQ(resultOf(send(verifier, withCode)), "rejected") << "a backup code logs in once";
  const HttpAnswer after = call(helpdesk, "GET", "/console/api/users/aliceex");
  EXPECT_EQ(Json::parse(after.body)["backup_codes_left"], 9);
  EXPECT_TRUE(Json::parse(after.body)["pin_set"].get<bool>());
  EXPECT_EQ(call(helpdesk, "POST", "/console/api/users/other1/backup-codes").status, 409)
      << "a token of no user has no backup codes";

  // A phone whose clock runs three hours ahead: one passcode alone is
  // refused, the next one after it resynchronises, and its successor logs in.
  const int32_t ahead = kNowStep + 180;
  const HttpAnswer wrongPair =
      call(helpdesk, "POST", "/console/api/tokens/phone7/resync",
           Json{{"first", passcodeOf(kSeedHex, ahead)}, {"next", passcodeOf(kSeedHex, ahead + 2)}}
               .dump());
  EXPECT_EQ(wrongPair.status, 422) << wrongPair.body;
  const HttpAnswer resynced =
      call(helpdesk, "POST", "/console/api/tokens/phone7/resync",
           Json{{"first", passcodeOf(kSeedHex, ahead + 1)},
                {"next", passcodeOf(kSeedHex, ahead + 2)}}
               .dump());
  ASSERT_EQ(resynced.status, 200) << resynced.body;
  EXPECT_TRUE(Json::parse(resynced.body)["resynchronised"].get<bool>());
  HttpCall nextLogin = verifyCall("aliceex", "");
  nextLogin.body =
      Json{{"user", "aliceex"}, {"passcode", passcodeOf(kSeedHex, ahead + 3)}, {"pin", pin}}.dump();
  EXPECT_EQ(resultOf(send(verifier, nextLogin)), "accepted");
  // The floor moved past both passcodes read out: neither logs in again.
  HttpCall replay = verifyCall("aliceex", "");
  replay.body =
      Json{{"user", "aliceex"}, {"passcode", passcodeOf(kSeedHex, ahead + 2)}, {"pin", pin}}.dump();
  EXPECT_EQ(resultOf(send(verifier, replay)), "rejected");
  EXPECT_EQ(call(helpdesk, "POST", "/console/api/tokens/phone7/resync",
                 Json{{"first", passcodeOf(kSeedHex, ahead + 1)},
                      {"next", passcodeOf(kSeedHex, ahead + 2)}}
                     .dump())
                .status,
            422)
      << "the same pair again";

  // Clearing the PIN: the user's, again.
  const HttpAnswer cleared = call(helpdesk, "POST", "/console/api/users/aliceex/pin/clear");
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  EXPECT_TRUE(Json::parse(cleared.body)["had_pin"].get<bool>());
  EXPECT_FALSE(Json::parse(run({"user", "aliceex", "--json"}).out)["pin"].get<bool>());

  // Every action an event with who did it; no PIN, code or passcode in any
  // event, log line or later answer.
  const std::string events = run({"log", "--json", "--limit", "1000"}).out;
  std::set<std::string> outcomes;
  for (const Json& event : Json::parse(events)) {
    if (event["console_account"] != "hd") continue;
    EXPECT_EQ(event["console_role"], "helpdesk");
    EXPECT_TRUE(event["peer"].get<std::string>().rfind("127.0.0.1:", 0) == 0) << event;
    outcomes.insert(event["console_action"].get<std::string>() + " " +
                    event["console_target"].get<std::string>() + ": " +
                    event["result"].get<std::string>());
  }
  for (const char* done :
       {"unlock user user aliceex: done", "set PIN user aliceex: done",
        "set PIN user aliceex: refused (PIN policy)", "issue backup codes user aliceex: done",
        "resynchronise token phone7: done",
        "resynchronise token phone7: rejected (not the next passcode)",
        "clear PIN user aliceex: done", "view user user aliceex: done"})
    EXPECT_EQ(outcomes.count(done), 1u) << done;
  const std::string serviceLog = readFile(service_.logPath);
  std::vector<std::string> secrets{pin, passcodeOf(kSeedHex, ahead + 1)};
  for (const Json& each : codes) secrets.push_back(each.get<std::string>());
  for (const std::string& secret : secrets) {
    EXPECT_EQ(events.find(secret), std::string::npos) << secret;
    EXPECT_EQ(serviceLog.find(secret), std::string::npos) << secret;
    EXPECT_EQ(after.body.find(secret), std::string::npos) << secret;
  }
}

// Where the console's links point in these tests: no app is served there.
constexpr char kAppUrl[] = "http://127.0.0.1:9/soft-token/";

// A help desk replaces alice's lost phone: the answer holds the link, its QR
// code and the activation code, which open the new seed as the soft token
// does; the old seed is dead at once, the new token pending until its first
// passcode confirms it; the secrets are in that one answer and nowhere else.
TEST_P(ConsoleTest, AHelpDeskReplacesALostDevice) {
  account("hd", "helpdesk");
  account("aud", "auditor");
  issue("alice");
  ASSERT_EQ(run({"label", "alice", "Alice Example"}).status, 0);
  Browser fresh = startConsole({}, {"--app-url", kAppUrl});
  Browser helpdesk = loggedIn(fresh, "hd");
  Browser auditor = loggedIn(fresh, "aud");
  EXPECT_EQ(call(auditor, "POST", "/console/api/tokens/alice/replace").status, 403);
  EXPECT_EQ(call(helpdesk, "POST", "/console/api/tokens/nobody/replace").status, 404);

  const HttpAnswer replaced = call(helpdesk, "POST", "/console/api/tokens/alice/replace");
  ASSERT_EQ(replaced.status, 200) << replaced.body;
  EXPECT_NE(replaced.headers.find("Cache-Control: no-store"), std::string::npos);
  const Json answer = Json::parse(replaced.body);
  const std::string link = answer["link"], code = answer["activation_code"];
  EXPECT_EQ(link.rfind(std::string(kAppUrl) + "#enrol=", 0), 0u) << link;
  EXPECT_TRUE(std::regex_match(code, std::regex("[0-9A-Z]{4}-[0-9A-Z]{4}-[0-9A-Z]{4}"))) << code;
  EXPECT_EQ(answer["label"], "Alice Example");
  const Json qr = answer["qr"];
  ASSERT_GE(qr["size"].get<int>(), 21);
  ASSERT_EQ(qr["rows"].size(), qr["size"].get<std::size_t>());
  EXPECT_EQ(Json::parse(linkPayloadJson(link))["label"], "Alice Example");

  // The link opens with its code only, to a seed other than the old one.
  const std::optional<std::string> seed = openLinkSeed(link, code);
  ASSERT_TRUE(seed.has_value());
  EXPECT_NE(*seed, std::string(kSeedHex));
  EXPECT_FALSE(openLinkSeed(link, "0000-0000-0000").has_value());

  // The old phone's passcode is refused; the new one confirms the token,
  // and the next one logs in.
  const Target verifier = unixTarget(service_);
  EXPECT_EQ(resultOf(send(verifier, verifyCall("alice", passcodeOf(kSeedHex, kNowStep)))),
            "rejected");
  EXPECT_EQ(resultOf(send(verifier, verifyCall("alice", passcodeOf(*seed, kNowStep),
                                               "/v1/enrol/confirm"))),
            "confirmed");
  EXPECT_EQ(resultOf(send(verifier, verifyCall("alice", passcodeOf(*seed, kNowStep + 1)))),
            "accepted");

  // Shown once: not in a later answer, an event or the service's log.
  const std::string later = call(helpdesk, "GET", "/console/api/tokens/alice").body;
  Browser auditorAgain = loggedIn(fresh, "aud");
  const std::string audit = call(auditorAgain, "GET", "/console/api/audit").body;
  const std::string events = run({"log", "--json", "--limit", "1000"}).out;
  const std::string payload = link.substr(link.find('#') + 7);
  for (const std::string& secret : {code, payload, *seed}) {
    EXPECT_EQ(later.find(secret), std::string::npos);
    EXPECT_EQ(audit.find(secret), std::string::npos);
    EXPECT_EQ(events.find(secret), std::string::npos);
    EXPECT_EQ(readFile(service_.logPath).find(secret), std::string::npos);
  }
  bool logged = false;
  for (const Json& event : Json::parse(run({"log", "alice", "--json"}).out))
    if (event["console_action"] == "replace device")
      logged = event["console_account"] == "hd" && event["console_role"] == "helpdesk" &&
               event["console_target"] == "token alice" && event["result"] == "done" &&
               event["peer"].get<std::string>().rfind("127.0.0.1:", 0) == 0;
  EXPECT_TRUE(logged);
}

// Without a soft token address the console enrols nothing, and says why.
TEST_P(ConsoleTest, AConsoleWithoutAnAppAddressEnrolsNothing) {
  account("hd", "helpdesk");
  issue("alice");
  Browser helpdesk = loggedIn(startConsole(), "hd");
  const HttpAnswer refused = call(helpdesk, "POST", "/console/api/tokens/alice/replace");
  EXPECT_EQ(refused.status, 503);
  EXPECT_NE(refused.body.find("--app-url"), std::string::npos) << refused.body;
  EXPECT_EQ(resultOf(send(unixTarget(service_), verifyCall("alice", passcodeOf(kSeedHex, kNowStep)))),
            "accepted")
      << "the old seed still works";
}

// An admin enrols from a list in enrol --from's format: each line's outcome,
// the good ones enrolled (pending) with their links and codes, the rest
// told why; a help desk is refused.
TEST_P(ConsoleTest, AnAdminEnrolsFromAListLineByLine) {
  account("root", "admin");
  account("hd", "helpdesk");
  issue("taken");
  Browser fresh = startConsole({}, {"--app-url", kAppUrl});
  Browser admin = loggedIn(fresh, "root");
  const std::string list =
      "# new starters\n"
      "dana\n"
      "erin user=erin Erin's phone\n"
      "\n"
      "taken\n"
      "bad/id\n"
      "dana again\n"
      "fay Fay Example\n"
      "gus user= Gus Example\n";
  const std::string body = Json{{"list", list}}.dump();
  Browser helpdesk = loggedIn(fresh, "hd");
  EXPECT_EQ(call(helpdesk, "POST", "/console/api/enrolments", body).status, 403);
  const HttpAnswer enrolled = call(admin, "POST", "/console/api/enrolments", body);
  ASSERT_EQ(enrolled.status, 200) << enrolled.body;
  const Json results = Json::parse(enrolled.body)["results"];
  ASSERT_EQ(results.size(), 7u) << enrolled.body;
  const std::vector<std::tuple<int, std::string, std::string>> expected{
      {2, "dana", "done"},    {3, "erin", "done"},    {5, "taken", "exists"},
      {6, "bad/id", "refused"}, {7, "dana", "refused"}, {8, "fay", "done"},
      {9, "gus", "refused"}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& [line, token, outcome] = expected[i];
    EXPECT_EQ(results[i]["line"], line) << results[i];
    EXPECT_EQ(results[i]["token"], token) << results[i];
    EXPECT_EQ(results[i]["outcome"], outcome) << results[i];
    EXPECT_EQ(results[i].contains("activation_code"), outcome == "done") << results[i];
  }
  EXPECT_EQ(Json::parse(enrolled.body)["enrolled"], 3);
  // Each link opens with its own code; erin's names her user.
  const std::optional<std::string> erinSeed =
      openLinkSeed(results[1]["link"], results[1]["activation_code"]);
  ASSERT_TRUE(erinSeed.has_value());
  EXPECT_FALSE(openLinkSeed(results[1]["link"], results[0]["activation_code"]).has_value());
  EXPECT_EQ(Json::parse(linkPayloadJson(results[1]["link"]))["label"], "Erin's phone");
  EXPECT_NE(run({"list"}).out.find("fay"), std::string::npos);
  EXPECT_EQ(resultOf(send(unixTarget(service_),
                          verifyCall("erin", passcodeOf(*erinSeed, kNowStep), "/v1/enrol/confirm"))),
            "confirmed");
  // More lines than a request takes are refused whole.
  std::string longList;
  for (int i = 0; i < 11; ++i) longList += "many" + std::to_string(i) + "\n";
  EXPECT_EQ(call(admin, "POST", "/console/api/enrolments", Json{{"list", longList}}.dump()).status,
            400);
  EXPECT_EQ(run({"list"}).out.find("many0"), std::string::npos);

  const std::string events = run({"log", "--json", "--limit", "1000"}).out;
  for (const Json& result : results) {
    if (result.contains("activation_code")) {
      EXPECT_EQ(events.find(result["activation_code"].get<std::string>()), std::string::npos);
    }
  }
  int enrolEvents = 0;
  for (const Json& event : Json::parse(events))
    if (event["console_action"] == "enrol" && event["console_account"] == "root") ++enrolEvents;
  EXPECT_EQ(enrolEvents, 6) << "one for each line naming a valid token id";
}

// Bulk changes on tokens chosen from a search: each token changed and
// logged as if alone; a token that is not there is told, not fatal.
TEST_P(ConsoleTest, ABulkChangeTakesEachTokenInTurn) {
  account("hd", "helpdesk");
  account("aud", "auditor");
  for (const char* token : {"alice", "bob", "carol"}) issue(token);
  Browser fresh = startConsole();
  Browser helpdesk = loggedIn(fresh, "hd");
  const auto bulk = [&](Browser& who, const std::string& action, const std::string& tokens) {
    return call(who, "POST", "/console/api/bulk",
                Json{{"action", action}, {"tokens", tokens}}.dump());
  };
  Browser auditor = loggedIn(fresh, "aud");
  EXPECT_EQ(bulk(auditor, "disable", "alice bob").status, 403);
  EXPECT_EQ(bulk(helpdesk, "delete", "alice").status, 400);
  EXPECT_EQ(bulk(helpdesk, "disable", "").status, 400);
  const HttpAnswer disabled = bulk(helpdesk, "disable", "alice bob ghost");
  ASSERT_EQ(disabled.status, 200) << disabled.body;
  const Json results = Json::parse(disabled.body)["results"];
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0]["outcome"], "done");
  EXPECT_EQ(results[1]["outcome"], "done");
  EXPECT_EQ(results[2]["outcome"], "not found");
  const std::string listed = run({"list"}).out;
  EXPECT_TRUE(std::regex_search(listed, std::regex("alice\\s+disabled"))) << listed;
  EXPECT_TRUE(std::regex_search(listed, std::regex("bob\\s+disabled"))) << listed;
  EXPECT_TRUE(std::regex_search(listed, std::regex("carol\\s+enabled"))) << listed;
  EXPECT_EQ(bulk(helpdesk, "enable", "alice bob").status, 200);
  EXPECT_EQ(run({"list"}).out.find("disabled"), std::string::npos);
  int perToken = 0;
  for (const Json& event : Json::parse(run({"log", "bob", "--json"}).out))
    if (event["console_account"] == "hd" &&
        (event["console_action"] == "disable" || event["console_action"] == "enable"))
      ++perToken;
  EXPECT_EQ(perToken, 2);
}

// Key status for admins: the files and the rows under each key, never the
// key; a help desk and an auditor are refused.
TEST_P(ConsoleTest, KeyStatusCountsRowsAndNeverShowsTheKey) {
  account("root", "admin");
  account("hd", "helpdesk");
  for (const char* token : {"alice", "bob"}) issue(token);
  Browser fresh = startConsole();
  Browser helpdesk = loggedIn(fresh, "hd");
  Browser admin = loggedIn(fresh, "root");
  EXPECT_EQ(call(helpdesk, "GET", "/console/api/keys").status, 403);
  const HttpAnswer status = call(admin, "GET", "/console/api/keys");
  ASSERT_EQ(status.status, 200) << status.body;
  const Json shown = Json::parse(status.body);
  EXPECT_EQ(shown["current"]["records"], 4) << shown;  // two tokens, two account tokens
  EXPECT_TRUE(shown["previous"].is_null());
  EXPECT_FALSE(shown["held_back"].get<bool>());
  EXPECT_TRUE(shown["neither"].empty());
  const std::string keyText = readFile(keyFile_);
  std::string trimmed = keyText.substr(0, keyText.find_last_not_of("\r\n") + 1);
  ASSERT_FALSE(trimmed.empty());
  EXPECT_EQ(status.body.find(trimmed), std::string::npos);
}

}  // namespace
}  // namespace quorvin::test
