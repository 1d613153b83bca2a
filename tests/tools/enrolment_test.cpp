// Enrolment through the tool, on each store backend: a pending token refuses
// logins until its holder confirms it with its first passcode, which is then
// spent; the link opens only with its activation code; an enrolment expires,
// is wiped and says so; --replace kills the old seed; a writer without the
// key cannot end a pending state; the seed is nowhere in clear.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <nlohmann/json.hpp>

#include "enrolment_link.h"
#include "tool_fixture.h"

namespace quorvin::test {
namespace {

using store::sqlInteger;
using store::sqlText;

constexpr char kAppUrl[] = "https://tokens.example.org/app/";

class Enrolment : public ToolTest {
 protected:
  // enrol runs quorvin enrol |token| and reads what it printed.
  PrintedEnrolment enrol(const std::string& token, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"enrol", token, "--app-url", kAppUrl};
    args.insert(args.end(), extra.begin(), extra.end());
    const ToolRun r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    const PrintedEnrolment printed = readPrintedEnrolment(r.out);
    EXPECT_EQ(printed.link.rfind(std::string(kAppUrl) + "#enrol=", 0), 0u) << r.out;
    EXPECT_EQ(printed.activationCode.size(), 14u) << r.out;
    return printed;
  }

  std::string seedOf(const PrintedEnrolment& printed) {
    const auto seed = openLinkSeed(printed.link, printed.activationCode);
    EXPECT_TRUE(seed.has_value()) << "the link does not open with its own activation code";
    return seed.value_or(std::string(64, '0'));
  }

  ToolRun confirm(const std::string& token, const std::string& passcode, int64_t at = kNow) {
    return runAt(at, {"enrol", "--confirm", token, "-"}, passcode + "\n");
  }

  std::string lastEvent() {
    const auto rows = sql("SELECT export, result, reason FROM events ORDER BY id DESC LIMIT 1");
    if (rows.empty()) return "(no event)";
    return rows[0][0].value_or("") + " " + rows[0][1].value_or("") + " " + rows[0][2].value_or("-");
  }
};
INSTANTIATE_TEST_SUITE_P(Stores, Enrolment, storeBackends(), backendName);

TEST_P(Enrolment, PendingUntilConfirmedAndTheConfirmingPasscodeIsSpent) {
  const PrintedEnrolment printed = enrol("alice", {"--label", "Alice's phone"});
  const std::string seed = seedOf(printed);
  const auto payload = nlohmann::ordered_json::parse(linkPayloadJson(printed.link));
  std::vector<std::string> keys;
  for (const auto& item : payload.items()) keys.push_back(item.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"v", "token", "label", "exp", "iat", "iter", "salt", "iv", "ct"}));
  EXPECT_EQ(payload["v"], 1);
  EXPECT_EQ(payload["token"], "alice");
  EXPECT_EQ(payload["label"], "Alice's phone");
  EXPECT_EQ(payload["exp"], kNow + 24 * 3600);
  EXPECT_EQ(payload["iat"], kNow);
  EXPECT_EQ(payload["iter"], 600000);
  // Compact: the text is exactly the object written without spaces.
  EXPECT_EQ(linkPayloadJson(printed.link), payload.dump());

  // Pending: the right passcode is answered as a wrong one would be.
  const std::string first = passcodeOf(seed, kNowStep);
  const ToolRun login = run({"verify", "alice", first});
  EXPECT_EQ(login.status, 1) << login.err;
  EXPECT_EQ(login.out, "rejected\n");
  EXPECT_EQ(lastEvent(), "athn rejected pending");
  EXPECT_EQ(run({"sync", "alice", first}).status, 1);
  EXPECT_EQ(lastEvent(), "sync rejected pending");
  const auto listed = nlohmann::json::parse(run({"list", "--json"}).out);
  EXPECT_EQ(listed[0]["pending"], true);
  EXPECT_EQ(listed[0]["enrol_expires"], "2023-11-15T22:13:20Z");
  EXPECT_EQ(listed[0]["confirmed_at"], nullptr);

  // A wrong passcode does not confirm; the first one does, typed in groups.
  const std::string wrong = first == "00000000" ? "11111111" : "00000000";
  EXPECT_EQ(confirm("alice", wrong).out, "rejected\n");
  EXPECT_EQ(lastEvent(), "enrol rejected no match");
  const ToolRun confirmed = confirm("alice", first.substr(0, 4) + " " + first.substr(4));
  EXPECT_EQ(confirmed.status, 0) << confirmed.err;
  EXPECT_EQ(confirmed.out, "confirmed alice\n");
  EXPECT_EQ(lastEvent(), "enrol confirmed -");

  // Spent: it cannot log in. A second confirmation is refused.
  EXPECT_EQ(run({"verify", "alice", first}).status, 1);
  EXPECT_EQ(lastEvent(), "athn rejected replay");
  const ToolRun again = confirm("alice", passcodeOf(seed, kNowStep + 1), kNow + 60);
  EXPECT_EQ(again.status, 3) << again.err;
  EXPECT_EQ(again.out, "refused: alice is not waiting for a confirmation\n");
  EXPECT_EQ(lastEvent(), "enrol refused not pending");
  // The next passcode logs in, typed with a hyphen.
  const std::string next = passcodeOf(seed, kNowStep + 1);
  const ToolRun ok = runAt(kNow + 60, {"verify", "alice", next.substr(0, 4) + "-" + next.substr(4)});
  EXPECT_EQ(ok.status, 0) << ok.err;

  const auto state = nlohmann::json::parse(run({"inspect", "alice", "--json"}).out);
  EXPECT_EQ(state["pending"], false);
  EXPECT_EQ(state["confirmed_at"], "2023-11-14T22:13:20Z");
  // The confirmation is the last acceptance until the login after it.
  EXPECT_NE(run({"list"}).out.find("alice  enabled  failures 0  refused until -  last accept "
                                   "2023-11-14T22:14:20Z  confirmed 2023-11-14T22:13:20Z"),
            std::string::npos)
      << run({"list"}).out;
}

TEST_P(Enrolment, TheLinkOpensOnlyWithItsActivationCode) {
  const PrintedEnrolment printed = enrol("alice");
  const std::string seed = seedOf(printed);
  // The code as a person may type it: lower case, without hyphens, O for 0.
  std::string typed;
  for (const char c : printed.activationCode)
    if (c != '-') typed += c == '0' ? 'o' : static_cast<char>(std::tolower(c));
  EXPECT_EQ(openLinkSeed(printed.link, typed), seed);

  std::string wrong = printed.activationCode;
  wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
  EXPECT_EQ(openLinkSeed(printed.link, wrong), std::nullopt);
  // Another enrolment's code, and this link with its token or expiry swapped
  // for another's, do not open either.
  const PrintedEnrolment bob = enrol("bob");
  EXPECT_EQ(openLinkSeed(printed.link, bob.activationCode), std::nullopt);
  auto payload = nlohmann::ordered_json::parse(linkPayloadJson(printed.link));
  payload["exp"] = payload["exp"].get<int64_t>() + 3600;
  const std::string json = payload.dump();
  std::string encoded;
  {
    // base64url of the altered payload
    static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    uint32_t bits = 0;
    int count = 0;
    for (const char c : json) {
      bits = bits << 8 | static_cast<unsigned char>(c);
      count += 8;
      while (count >= 6) encoded += abc[(bits >> (count -= 6)) & 63];
    }
    if (count > 0) encoded += abc[(bits << (6 - count)) & 63];
  }
  const std::string swapped = std::string(kAppUrl) + "#enrol=" + encoded;
  ASSERT_EQ(linkPayloadJson(swapped), json) << "the altered link reads as intended";
  EXPECT_EQ(openLinkSeed(swapped, printed.activationCode), std::nullopt);
  // The link alone is no seed: nothing of the seed is in it in any encoding.
  std::string lower = seed;
  for (char& c : lower) c = static_cast<char>(std::tolower(c));
  EXPECT_EQ(printed.link.find(seed), std::string::npos);
  EXPECT_EQ(linkPayloadJson(printed.link).find(lower), std::string::npos);
}

TEST_P(Enrolment, AnExpiredEnrolmentIsWipedAndReported) {
  const PrintedEnrolment printed = enrol("alice", {"--expires", "1"});
  const std::string seed = seedOf(printed);
  const int64_t late = kNow + 3600;
  EXPECT_NE(runAt(late, {"list"}).out.find("alice  expired"), std::string::npos);
  const ToolRun r = confirm("alice", passcodeOf(seed, static_cast<int32_t>(late / 60)), late);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.out.find("expired: the enrolment of alice was not confirmed in time"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(lastEvent(), "enrol expired enrolment expired");
  EXPECT_TRUE(sql("SELECT id FROM tokens WHERE id = 'alice'").empty()) << "the row, seed and all, is gone";
  expectError(confirm("alice", passcodeOf(seed, static_cast<int32_t>(late / 60)), late),
              "unknown token alice");

  // A login on an expired enrolment wipes it too, answered as a rejection.
  const PrintedEnrolment bob = enrol("bob", {"--expires", "2"});
  const ToolRun login = runAt(kNow + 7200, {"verify", "bob", passcodeOf(seedOf(bob), kNowStep + 120)});
  EXPECT_EQ(login.out, "rejected\n");
  EXPECT_EQ(lastEvent(), "athn rejected enrolment expired");
  EXPECT_TRUE(sql("SELECT id FROM tokens WHERE id = 'bob'").empty());

  // One nobody tries again is wiped by the next enrolment, which says so;
  // the token can be enrolled anew.
  enrol("carol", {"--expires", "1"});
  const int64_t later = kNow + 7200;
  const ToolRun next = runAt(later, {"enrol", "dave", "--app-url", kAppUrl});
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_NE(next.err.find("the enrolment of carol expired unconfirmed; its token is deleted"),
            std::string::npos)
      << next.err;
  EXPECT_EQ(lastEvent(), "enrol expired enrolment expired");
  EXPECT_TRUE(sql("SELECT id FROM tokens WHERE id = 'carol'").empty());
  EXPECT_EQ(runAt(later, {"enrol", "carol", "--app-url", kAppUrl}).status, 0);
}

TEST_P(Enrolment, ReplaceKillsTheOldSeedAtOnce) {
  const PrintedEnrolment firstLink = enrol("alice");
  const std::string oldSeed = seedOf(firstLink);
  ASSERT_EQ(confirm("alice", passcodeOf(oldSeed, kNowStep)).status, 0);
  expectError(run({"enrol", "alice", "--app-url", kAppUrl}), "already exists");

  const PrintedEnrolment second = enrol("alice", {"--replace"});
  const std::string newSeed = seedOf(second);
  EXPECT_NE(newSeed, oldSeed);
  EXPECT_EQ(openLinkSeed(second.link, firstLink.activationCode), std::nullopt);
  // Pending again: the old seed's next passcode neither logs in nor confirms.
  EXPECT_EQ(runAt(kNow + 60, {"verify", "alice", passcodeOf(oldSeed, kNowStep + 1)}).status, 1);
  EXPECT_EQ(lastEvent(), "athn rejected pending");
  EXPECT_EQ(confirm("alice", passcodeOf(oldSeed, kNowStep + 2), kNow + 120).out, "rejected\n");
  ASSERT_EQ(confirm("alice", passcodeOf(newSeed, kNowStep + 3), kNow + 180).status, 0);
  EXPECT_EQ(runAt(kNow + 240, {"verify", "alice", passcodeOf(oldSeed, kNowStep + 4)}).status, 1);
  EXPECT_EQ(lastEvent(), "athn rejected no match");
  EXPECT_EQ(runAt(kNow + 240, {"verify", "alice", passcodeOf(newSeed, kNowStep + 4)}).status, 0);
  expectError(run({"enrol", "nobody", "--replace", "--app-url", kAppUrl}), "unknown token nobody");
}

// A replacement's link names the token as the first did only when --label
// says so; without it the link carries no label, and the holder's app keeps
// the name it shows.
TEST_P(Enrolment, ReplaceCarriesALabelOnlyWhenGivenOne) {
  const auto labelOf = [](const PrintedEnrolment& printed) {
    return nlohmann::json::parse(linkPayloadJson(printed.link))["label"].get<std::string>();
  };
  EXPECT_EQ(labelOf(enrol("alice", {"--label", "Alice's phone"})), "Alice's phone");
  EXPECT_EQ(labelOf(enrol("alice", {"--replace"})), "");
  EXPECT_EQ(labelOf(enrol("alice", {"--replace", "--label", "Alice's tablet"})), "Alice's tablet");
  EXPECT_EQ(labelOf(enrol("bob")), "bob");
}

// A pending token stays pending through export and import, and a confirmed
// one keeps its confirmation time.
TEST_P(Enrolment, ExportAndImportKeepTheEnrolment) {
  const std::string aliceSeed = seedOf(enrol("alice"));
  const std::string bobSeed = seedOf(enrol("bob"));
  ASSERT_EQ(confirm("bob", passcodeOf(bobSeed, kNowStep)).status, 0);
  const ToolRun exported = run({"export"});
  ASSERT_EQ(exported.status, 0) << exported.err;
  EXPECT_NE(exported.out.find(" pending-until=" + std::to_string(kNow + 86400) + " generation="),
            std::string::npos)
      << exported.out;
  EXPECT_NE(exported.out.find(" confirmed=" + std::to_string(kNow) + " generation="),
            std::string::npos);
  ASSERT_EQ(run({"delete", "alice"}).status, 0);
  ASSERT_EQ(run({"delete", "bob"}).status, 0);
  const ToolRun imported = run({"import"}, exported.out);
  ASSERT_EQ(imported.status, 0) << imported.err;
  EXPECT_EQ(runAt(kNow + 60, {"verify", "alice", passcodeOf(aliceSeed, kNowStep + 1)}).status, 1);
  EXPECT_EQ(lastEvent(), "athn rejected pending");
  const auto bob = nlohmann::json::parse(run({"inspect", "bob", "--json"}).out);
  EXPECT_EQ(bob["confirmed_at"], "2023-11-14T22:13:20Z");
  EXPECT_EQ(run({"verify", "bob", passcodeOf(bobSeed, kNowStep)}).status, 1) << "still spent";
}

// A writer without the key cannot end, extend or fake an enrolment: the
// row's binding covers it.
TEST_P(Enrolment, AStoreWriterWithoutTheKeyCannotActivateAPendingToken) {
  const std::string seed = seedOf(enrol("alice"));
  issue("bob");
  const struct {
    const char* what;
    std::string set;
    std::string token;
  } cases[] = {
      {"pending turned off", "enrol_expires = 0", "alice"},
      {"pending turned off, confirmed", "enrol_expires = 0, confirmed_at = 1700000000", "alice"},
      {"expiry moved", "enrol_expires = enrol_expires + 86400", "alice"},
      {"an active token made pending", "enrol_expires = 1800000000", "bob"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = sql("SELECT * FROM tokens WHERE id = $1", {sqlText(c.token)});
    sql("UPDATE tokens SET " + c.set + " WHERE id = $1", {sqlText(c.token)});
    expectError(run({"verify", c.token, passcodeOf(c.token == "alice" ? seed : kSeedHex, kNowStep)}),
                "damaged");
    EXPECT_EQ(lastEvent(), "athn damaged damaged");
    expectError(confirm(c.token, passcodeOf(c.token == "alice" ? seed : kSeedHex, kNowStep)),
                "damaged");
    sql("UPDATE tokens SET enrol_expires = $1, confirmed_at = $2 WHERE id = $3",
        {sqlInteger(std::stoll(before[0][8].value_or("0"))),
         sqlInteger(std::stoll(before[0][9].value_or("0"))), sqlText(c.token)});
  }
  // Restored, alice confirms.
  EXPECT_EQ(confirm("alice", passcodeOf(seed, kNowStep)).status, 0);
}

// Neither the store (its file, every table) nor anything the tool printed
// holds the seed in clear.
TEST_P(Enrolment, TheSeedIsNowhereInClear) {
  const ToolRun r = run({"enrol", "alice", "--app-url", kAppUrl, "--qr-out", scratch_.file("a.svg")});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string seed = seedOf(readPrintedEnrolment(r.out));
  const ToolRun c = confirm("alice", passcodeOf(seed, kNowStep));
  ASSERT_EQ(c.status, 0) << c.err;
  std::string lower = seed;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(ch));
  std::string everything = r.out + r.err + c.out + c.err + run({"list", "--json"}).out +
                           run({"inspect", "alice"}).out + run({"log"}).out +
                           run({"export"}).out + readFile(scratch_.file("a.svg"));
  for (const char* table : {"tokens", "events", "schema_version"})
    for (const auto& row : sql(std::string("SELECT * FROM ") + table))
      for (const auto& field : row) everything += field.value_or("") + "\n";
  if (!postgres()) everything += readFile(store_);
  EXPECT_EQ(everything.find(seed), std::string::npos);
  EXPECT_EQ(everything.find(lower), std::string::npos);
}

TEST_P(Enrolment, BulkMakesPrivateFilesAndActivationCodesApart) {
  const std::string list = scratch_.file("people.txt");
  writeFile(list, "# token  label\nalice Alice Liddell\n\nbob\ncarol   Carol's <laptop> & co  \n");
  const std::string dir = scratch_.file("out");
  const ToolRun r = run({"enrol", "--from", list, "--out-dir", dir, "--app-url", kAppUrl});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("enrolled 3 tokens"), std::string::npos) << r.out;
  struct stat st{};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::string codes = readFile(dir + "/activation-codes.txt");
  const std::string summary = readFile(dir + "/summary.txt");
  for (const auto& [token, label] : std::vector<std::pair<std::string, std::string>>{
           {"alice", "Alice Liddell"}, {"bob", "bob"}, {"carol", "Carol's <laptop> & co"}}) {
    SCOPED_TRACE(token);
    for (const std::string& name : {token + ".png", token + ".svg", token + ".link",
                                   std::string("summary.txt"), std::string("activation-codes.txt")}) {
      ASSERT_EQ(stat((dir + "/" + name).c_str(), &st), 0) << name;
      EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
    // Each image has the holder's label and a line of what to do beneath
    // the code: the PNG is taller than the code is wide, the SVG says it.
    const std::string png = readFile(dir + "/" + token + ".png");
    ASSERT_GT(png.size(), 24u);
    EXPECT_EQ(png.substr(1, 3), "PNG");
    const auto be32 = [&png](std::size_t at) {
      return (static_cast<uint32_t>(static_cast<unsigned char>(png[at])) << 24) |
             (static_cast<uint32_t>(static_cast<unsigned char>(png[at + 1])) << 16) |
             (static_cast<uint32_t>(static_cast<unsigned char>(png[at + 2])) << 8) |
             static_cast<uint32_t>(static_cast<unsigned char>(png[at + 3]));
    };
    EXPECT_GT(be32(20), be32(16) + be32(16) / 8) << "no room for words beneath the code";
    const std::string svg = readFile(dir + "/" + token + ".svg");
    std::string escaped;
    for (const char c : label) escaped += c == '<' ? "&lt;" : c == '>' ? "&gt;" : c == '&' ? "&amp;" : std::string(1, c);
    EXPECT_NE(svg.find(">" + escaped + "</text>"), std::string::npos) << svg.substr(svg.size() - 600);
    EXPECT_NE(svg.find("phone's camera, then type the activation code"), std::string::npos);
    std::string link = readFile(dir + "/" + token + ".link");
    ASSERT_FALSE(link.empty());
    link.pop_back();
    const auto at = codes.find(token + "  ");
    ASSERT_NE(at, std::string::npos) << codes;
    const std::string code = codes.substr(at + token.size() + 2, 14);
    const auto seed = openLinkSeed(link, code);
    ASSERT_TRUE(seed.has_value());
    EXPECT_EQ(nlohmann::json::parse(linkPayloadJson(link))["label"], label);
    EXPECT_NE(summary.find(token + "\t" + label + "\t"), std::string::npos) << summary;
    EXPECT_EQ(summary.find(code), std::string::npos) << "codes travel apart from the links";
    EXPECT_EQ(run({"verify", token, passcodeOf(*seed, kNowStep)}).status, 1);
    EXPECT_EQ(lastEvent(), "athn rejected pending");
  }
  // All or none: a token that exists already stops the whole list, and
  // leaves no file behind.
  writeFile(list, "dave\nalice\n");
  const std::string dir2 = scratch_.file("out2");
  expectError(run({"enrol", "--from", list, "--out-dir", dir2, "--app-url", kAppUrl}),
              "already exists");
  EXPECT_EQ(run({"inspect", "dave"}).status, 2);
  EXPECT_EQ(stat((dir2 + "/dave.png").c_str(), &st), -1);
  // A user= that names nobody is a mistake in the list, not the token's own user.
  writeFile(list, "dave\ngus user= Gus Example\n");
  expectError(run({"enrol", "--from", list, "--out-dir", scratch_.file("out3"), "--app-url", kAppUrl}),
              "line 2: not a valid user name");
  EXPECT_EQ(run({"inspect", "gus"}).status, 2);
}

// The QR code a phone scans reads back as the link, read by a QR decoder of
// its own (zbarimg, from zbar-tools); the SVG draws the same modules.
TEST_F(SqliteToolTest, TheQrCodeReadsBackAsTheLink) {
  if (access("/usr/bin/zbarimg", X_OK) != 0)
    GTEST_SKIP() << "zbarimg is missing (scripts/install-deps installs zbar-tools)";
  const std::string png = scratch_.file("alice.png");
  const ToolRun r = run({"enrol", "alice", "--app-url", kAppUrl, "--qr-out", png});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string link = readPrintedEnrolment(r.out).link;
  struct stat st{};
  ASSERT_EQ(stat(png.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const ProgramRun read =
      runProgram(scratch_, {"/usr/bin/zbarimg", "-q", "--raw", png}, toolEnvironment({}));
  EXPECT_EQ(read.status, 0) << read.err;
  EXPECT_EQ(read.out, link + "\n");

  const std::string svg = scratch_.file("bob.svg");
  ASSERT_EQ(run({"enrol", "bob", "--app-url", kAppUrl, "--qr-out", svg}).status, 0);
  const std::string drawn = readFile(svg);
  EXPECT_EQ(drawn.rfind("<?xml", 0), 0u);
  EXPECT_NE(drawn.find("<path fill=\"#000\" d=\"M"), std::string::npos);
  expectError(run({"enrol", "carol", "--app-url", kAppUrl, "--qr-out", svg}), "exists");
}

TEST_F(SqliteToolTest, EnrolRefusesWithoutAnAppAddressOrWithBadArguments) {
  expectError(run({"enrol", "alice"}), "QUORVIN_SOFT_TOKEN_URL");
  const ToolRun viaSetting =
      runWith({"QUORVIN_SOFT_TOKEN_URL=http://127.0.0.1:8080/"}, {"enrol", "alice"});
  EXPECT_EQ(viaSetting.status, 0) << viaSetting.err;
  EXPECT_NE(viaSetting.out.find("link: http://127.0.0.1:8080/#enrol="), std::string::npos);
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"enrol", "bob", "--app-url", "ftp://x/"},
           {"enrol", "bob", "--app-url", "https://x/#frag"},
           // Plain http:// only on loopback: the app needs a secure origin.
           {"enrol", "bob", "--app-url", "http://tokens.example.org/"},
           {"enrol", "bob", "--app-url", "http://127.0.0.1.example.org/"},
           {"enrol", "bob", "--app-url", "http://localhost.example.org/"},
           {"enrol", "bob", "--app-url", "http://127.0.0.1@tokens.example.org/"},
           {"enrol", "bob", "--app-url", "http://[::2]/"},
           {"enrol", "bob", "--app-url", "http://10.0.0.1:8080/"},
           {"enrol", "bob", "--app-url", kAppUrl, "--expires", "0"},
           {"enrol", "bob", "--app-url", kAppUrl, "--expires", "721"},
           {"enrol", "bob", "--app-url", kAppUrl, "--label", std::string(65, 'x')},
           {"enrol", "bob", "--app-url", kAppUrl, "--label", "a\tb"},
           {"enrol", "bad id!", "--app-url", kAppUrl},
           {"enrol", "bob", "--app-url", kAppUrl, "--qr-out", "bob.jpg"},
           {"enrol", "--confirm", "alice", "12345678"},
       }) {
    SCOPED_TRACE(args[1] + " " + args.back());
    const ToolRun r = run(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(run({"inspect", "bob"}).status, 2) << "nothing was enrolled";
  const ToolRun plain = run({"enrol", "bob", "--app-url", "http://tokens.example.org/"});
  EXPECT_NE(plain.err.find("https://"), std::string::npos) << plain.err;
  int n = 0;
  for (const char* url : {"http://localhost/", "http://127.1.2.3:8443/app/", "http://[::1]:9/", "http://[::1]"}) {
    SCOPED_TRACE(url);
    const ToolRun r = run({"enrol", "loop" + std::to_string(++n), "--app-url", url});
    EXPECT_EQ(r.status, 0) << r.err;
  }
}

}  // namespace
}  // namespace quorvin::test

namespace quorvin::test {
namespace {

// A phone whose clock is off by more than the login window confirms with two
// consecutive passcodes, searched over a day; the token then follows the
// phone's clock, and when that clock is put right, step-back brings it back.
TEST_P(Enrolment, APhoneOffByUpToADayConfirmsWithTwoConsecutivePasscodes) {
  const std::string ahead = seedOf(enrol("alice"));
  const std::string behind = seedOf(enrol("bob"));
  const std::string third = seedOf(enrol("carol"));
  const auto code = [](const std::string& seed, int step) {
    return passcodeOf(seed, kNowStep + step);
  };
  // Three hours ahead: one passcode is beyond the confirmation's window.
  EXPECT_EQ(confirm("alice", code(ahead, 180)).status, 1);
  EXPECT_EQ(lastEvent(), "enrol rejected no match");
  const struct {
    const char* what;
    std::string line;
    const char* event;
  } wrong[] = {
      {"not the next one", code(ahead, 180) + " " + code(ahead, 182),
       "enrol rejected not the next passcode"},
      {"the wrong order", code(ahead, 181) + " " + code(ahead, 180),
       "enrol rejected not the next passcode"},
      {"more than a day off", code(ahead, 1500) + " " + code(ahead, 1501),
       "enrol rejected no match"},
  };
  for (const auto& c : wrong) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(confirm("alice", c.line).status, 1);
    EXPECT_EQ(lastEvent(), c.event);
  }
  const ToolRun confirmed = confirm("alice", code(ahead, 180) + " " + code(ahead, 181));
  EXPECT_EQ(confirmed.out, "confirmed alice\n") << confirmed.err;
  EXPECT_EQ(lastEvent(), "enrol confirmed -");
  // Both are spent, and the phone's next passcode logs in at once.
  EXPECT_EQ(run({"verify", "alice", code(ahead, 181)}).status, 1);
  EXPECT_EQ(runAt(kNow + 60, {"verify", "alice", code(ahead, 182)}).status, 0);
  // Twenty hours behind works the same, and with hyphens as typed.
  const std::string late = code(behind, -1200), later = code(behind, -1199);
  EXPECT_EQ(confirm("bob", late.substr(0, 4) + "-" + late.substr(4) + " " + later).out,
            "confirmed bob\n");
  // A confirmed enrolment takes no second one.
  EXPECT_EQ(confirm("bob", code(behind, -1198) + " " + code(behind, -1197)).status, 3);

  // alice's clock put right: her passcodes are below the floor, and the way
  // back takes two of the steps the confirmation skipped.
  EXPECT_EQ(runAt(kNow + 180, {"verify", "alice", code(ahead, 3)}).status, 1);
  EXPECT_EQ(runAt(kNow + 180, {"step-back", "alice", code(ahead, 3), code(ahead, 4)}).status, 0);
  EXPECT_EQ(runAt(kNow + 300, {"verify", "alice", code(ahead, 5)}).status, 0);
  EXPECT_EQ(runAt(kNow + 300, {"sync", "alice", code(ahead, 181)}).status, 1) << "still spent";

  // One passcode typed as two groups of four is still one passcode.
  const std::string one = code(third, 0);
  EXPECT_EQ(confirm("carol", one.substr(0, 4) + " " + one.substr(4)).out, "confirmed carol\n");
}

}  // namespace
}  // namespace quorvin::test
