// Where attempts came from, as the events table keeps it: every hostile
// value a client or a device in between can send is stored as one line of
// valid UTF-8 of bounded length that reads back unambiguously, on SQLite
// and PostgreSQL alike; and the log's filters (failed, since) select what
// the operator asks for.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>

#include "src/api/record_key.h"
#include "store/origin.h"
#include "store/verification.h"
#include "tool_fixture.h"

namespace quorvin::test {
namespace {

using store::originText;

// Rows: what PAM_RHOST, PAM_TTY, a NAS-Identifier or a Calling-Station-Id
// may hold when the other end is hostile, and the text that is stored.
const struct {
  const char* name;
  std::string value;
  std::string stored;
} kOriginTexts[] = {
    {"plain", "sshd", "sshd"},
    {"address and port", "[2001:db8::1]:4711", "[2001:db8::1]:4711"},
    {"quotes stay", "a\"b'c; DROP TABLE events; --", "a\"b'c; DROP TABLE events; --"},
    {"UTF-8 stays", "h\xc3\xb6st-\xe2\x82\xac-\xf0\x9f\x94\x91", "h\xc3\xb6st-\xe2\x82\xac-\xf0\x9f\x94\x91"},
    {"newline", "host\nFAKE LINE", "host\\x0aFAKE LINE"},
    {"carriage return and tab", "a\r\tb", "a\\x0d\\x09b"},
    {"terminal escape", "\x1b[2J\x1b]0;owned\x07", "\\x1b[2J\\x1b]0;owned\\x07"},
    {"NUL inside", std::string("a\0b", 3), "a\\x00b"},
    {"DEL", "a\x7f", "a\\x7f"},
    {"C1 control", "a\xc2\x85z", "a\\xc2\\x85z"},
    {"right-to-left override", "evil\xe2\x80\xaegnp.exe", "evil\\xe2\\x80\\xaegnp.exe"},
    {"backslash doubled", "C:\\x41", "C:\\\\x41"},
    {"not UTF-8", "\xff\xfe", "\\xff\\xfe"},
    {"overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
    {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
    {"cut sequence", "ab\xe2\x82", "ab\\xe2\\x82"},
    {"past U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
    {"exactly the bound", std::string(store::kOriginTextBytes, 'a'),
     std::string(store::kOriginTextBytes, 'a')},
    {"one past the bound", std::string(store::kOriginTextBytes + 1, 'a'),
     std::string(store::kOriginTextBytes - 3, 'a') + "..."},
    {"very long", std::string(100000, 'x'), std::string(store::kOriginTextBytes - 3, 'x') + "..."},
    // A cut never splits a character nor an escape, and leaves room for
    // the marker.
    {"cut before a character", std::string(124, 'a') + "\xe2\x82\xac\xe2\x82\xac",
     std::string(124, 'a') + "..."},
    {"cut before an escape", std::string(123, 'a') + "\n\n", std::string(123, 'a') + "..."},
};

TEST(OriginText, HostileValuesAreStoredAsOneBoundedLine) {
  for (const auto& row : kOriginTexts) {
    SCOPED_TRACE(row.name);
    const std::string stored = originText(row.value);
    EXPECT_EQ(stored, row.stored);
    EXPECT_LE(stored.size(), store::kOriginTextBytes);
    // Nothing a terminal acts on is left.
    for (const char c : stored) EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7f);
  }
}

// utf8 is the UTF-8 form of |code|.
std::string utf8(uint32_t code) {
  std::string out;
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xc0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3f));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xe0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (code & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (code & 0x3f));
  }
  return out;
}

// Code points that hide, join or reorder text without showing: each is
// escaped, byte by byte, between two letters; the printable ones around
// them stay as they are. Rows: ranges of code points, and whether stored
// escaped.
TEST(OriginText, InvisibleAndFormatCharactersAreEscaped) {
  const struct {
    const char* name;
    uint32_t first, last;
    bool escaped;
  } rows[] = {
      {"Arabic letter mark", 0x061c, 0x061c, true},
      {"word joiner and invisible operators", 0x2060, 0x2064, true},
      {"the deprecated format characters", 0x206a, 0x206f, true},
      {"tags", 0xe0000, 0xe007f, true},
      {"interlinear annotation", 0xfff9, 0xfffb, true},
      {"soft hyphen", 0x00ad, 0x00ad, true},
      {"Mongolian vowel separator", 0x180e, 0x180e, true},
      {"zero-width space and joiners, marks", 0x200b, 0x200f, true},
      {"line and paragraph separators, embeddings", 0x2028, 0x202e, true},
      {"isolates", 0x2066, 0x2069, true},
      {"byte order mark", 0xfeff, 0xfeff, true},
      {"variation selectors", 0xfe00, 0xfe0f, true},
      {"Arabic semicolon", 0x061b, 0x061b, false},
      {"Arabic end of text mark", 0x061d, 0x061d, false},
      {"not sign and registered sign", 0x00ac, 0x00ae, false},  // U+00AD, between them, is a row above
      {"Mongolian digits", 0x1810, 0x1819, false},
      {"four dot mark", 0x2059, 0x2059, false},
      {"object replacement character", 0xfffc, 0xfffd, false},
      {"past the tags' block", 0xe1000, 0xe1000, false},
  };
  for (const auto& row : rows) {
    for (uint32_t code = row.first; code <= row.last; ++code) {
      if (!row.escaped && code == 0x00ad) continue;
      const std::string character = utf8(code);
      std::string escapes;
      for (const char c : character) {
        char escape[5];
        std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned>(static_cast<uint8_t>(c)));
        escapes += escape;
      }
      EXPECT_EQ(originText("a" + character + "b"), "a" + (row.escaped ? escapes : character) + "b")
          << row.name << ": U+" << std::hex << code;
    }
  }
}

class EventOrigin : public ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_EQ(readRecordKeyFile(keyFile_.c_str(), key_), KeyStatus::kLoaded);
  }

  // attempt verifies |passcode| for |token| at |now| from |origin|.
  store::AttemptReport attempt(const std::string& token, const std::string& passcode,
                               const store::Origin& origin, int64_t now) {
    store::Store s;
    std::string error;
    EXPECT_TRUE(store::openStore(store_, store::StoreAccess::kChange, &key_, s, error)) << error;
    store::AttemptReport report{};
    store::Attempt attempt{ExportKind::kLogin, passcode.c_str(), false, 0};
    attempt.origin = &origin;
    store::verifyAttempt(s, token, attempt, store::KeyRing{&key_, nullptr}, fixedClock(&now),
                         store::kDefaultThrottlePolicy, report, error);
    return report;
  }

  std::vector<store::Event> events(const store::EventFilter& filter) {
    store::Store s;
    std::string error;
    std::vector<store::Event> out;
    EXPECT_TRUE(store::openStore(store_, store::StoreAccess::kRead, nullptr, s, error)) << error;
    EXPECT_TRUE(store::readEvents(s, filter, out, error)) << error;
    return out;
  }

  RecordKey key_{};
};
INSTANTIATE_TEST_SUITE_P(Stores, EventOrigin, storeBackends(), backendName);

TEST_P(EventOrigin, EveryFieldIsStoredEscapedAndReadBack) {
  issue("alice");
  const store::Origin hostile{"pam",
                              "127.0.0.1:4711",
                              "nas\"1",
                              std::string(300, 's'),
                              "sshd\n",
                              "\x1b[31mevil\xff",
                              "pts/0'; --"};
  const std::string right = passcodeOf(kSeedHex, kNowStep);
  const std::string wrong = right == "00000000" ? "11111111" : "00000000";
  attempt("alice", wrong, hostile, kNow);
  attempt("alice", wrong, store::Origin{}, kNow);
  const auto read = events({});
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0].origin.frontEnd, "pam");
  EXPECT_EQ(read[0].origin.peer, "127.0.0.1:4711");
  EXPECT_EQ(read[0].origin.nas, "nas\"1");
  EXPECT_EQ(read[0].origin.station, std::string(store::kOriginTextBytes - 3, 's') + "...");
  EXPECT_EQ(read[0].origin.service, "sshd\\x0a");
  EXPECT_EQ(read[0].origin.rhost, "\\x1b[31mevil\\xff");
  EXPECT_EQ(read[0].origin.tty, "pts/0'; --");
  // Nothing told is nothing stored: NULL columns, empty fields.
  EXPECT_EQ(sql("SELECT count(*) FROM events WHERE front_end IS NULL AND peer IS NULL"
                " AND pam_tty IS NULL")[0][0].value_or(""),
            "1");
}

TEST_P(EventOrigin, FiltersSelectFailuresSinceATime) {
  issue("alice");
  issue("bob");
  const store::Origin from{"radius", "127.0.0.1:1", "192.0.2.1", "station", {}, {}, {}};
  const std::string right = passcodeOf(kSeedHex, kNowStep);
  const std::string wrong = right == "00000000" ? "11111111" : "00000000";
  attempt("bob", wrong, from, kNow - 7200);  // long ago
  attempt("alice", wrong, from, kNow - 60);
  attempt("alice", right, from, kNow - 30);
  attempt("nobody", right, from, kNow - 20);
  attempt("bob", wrong, from, kNow - 10);

  const auto tokensOf = [](const std::vector<store::Event>& list) {
    std::vector<std::string> out;
    for (const auto& event : list) out.push_back(event.token + " " + event.result);
    return out;
  };
  using Tokens = std::vector<std::string>;
  const struct {
    const char* name;
    store::EventFilter filter;
    Tokens expected;
  } rows[] = {
      {"all", {}, {"bob rejected", "alice rejected", "alice accepted", "nobody unknown", "bob rejected"}},
      {"failed", {"", true, 0, 100}, {"bob rejected", "alice rejected", "nobody unknown", "bob rejected"}},
      {"failed in the last hour", {"", true, kNow - 3600, 100},
       {"alice rejected", "nobody unknown", "bob rejected"}},
      {"one token's failures", {"bob", true, 0, 100}, {"bob rejected", "bob rejected"}},
      {"the last failure", {"", true, 0, 1}, {"bob rejected"}},
      {"since exactly an event", {"", false, kNow - 30, 100},
       {"alice accepted", "nobody unknown", "bob rejected"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(tokensOf(events(row.filter)), row.expected);
  }
}

}  // namespace
}  // namespace quorvin::test

namespace quorvin::test {
namespace {

// Refusals cannot fill the disk: with the service's folding, identical
// refusals of one id within the window are one event, a different refusal
// or one after the window is written, and unknown ids are written up to
// their share of a window. Counted failures are always written.
TEST_P(EventOrigin, RefusalsAreFoldedWithinTheirBounds) {
  issue("alice");
  issue("bob");
  ASSERT_EQ(run({"disable", "alice"}).status, 0);
  store::EventFolding folding;
  folding.unknownPerWindow = 3;
  store::Store s;
  std::string error;
  ASSERT_TRUE(store::openStore(store_, store::StoreAccess::kChange, &key_, s, error)) << error;
  store::Origin http, radius;
  http.frontEnd = "http";
  radius.frontEnd = "radius";
  int64_t now = kNow;
  const auto attemptAt = [&](const std::string& token, const store::Origin& origin,
                             const std::string& wrong = "00000000") {
    store::Attempt attempt{ExportKind::kLogin, wrong.c_str(), false, 0};
    attempt.origin = &origin;
    std::vector<store::AttemptReport> reports;
    EXPECT_EQ(store::verifyBatch(s, {store::BatchAttempt{token, attempt}},
                                 store::KeyRing{&key_, nullptr}, fixedClock(&now),
                                 store::kDefaultThrottlePolicy, reports, error, nullptr, &folding),
              store::StoreStatus::kOk)
        << error;
  };
  const auto count = [&](const std::string& token) {
    store::EventFilter filter;
    filter.token = token;
    filter.limit = 1000;
    return events(filter).size();
  };
  for (int i = 0; i < 5; ++i) attemptAt("alice", http);
  EXPECT_EQ(count("alice"), 1u) << "identical refusals within the window";
  attemptAt("alice", radius);
  EXPECT_EQ(count("alice"), 2u) << "another front end's";
  now += store::kEventFoldSeconds;
  attemptAt("alice", http);
  EXPECT_EQ(count("alice"), 3u) << "after the window";

  for (int i = 0; i < 10; ++i) attemptAt("nobody" + std::to_string(i), http);
  std::size_t unknown = 0;
  for (int i = 0; i < 10; ++i) unknown += count("nobody" + std::to_string(i));
  EXPECT_EQ(unknown, 3u);
  EXPECT_EQ(folding.folded.load(), 4u + 7u);

  // Wrong passcodes are counted failures: each one written, until the
  // throttle refuses, whose refusals fold.
  for (int i = 0; i < 8; ++i) attemptAt("bob", http, "0000000" + std::to_string(i));
  EXPECT_EQ(count("bob"), 5u + 1u);
  store::closeStore(s);
}

}  // namespace
}  // namespace quorvin::test

namespace quorvin::test {
namespace {

// The exact repeat of a wrong attempt, which the throttle does not count
// again, is folded by its whole origin: every origin it came from is
// written once a window, the same origin again (through another connection
// of the same client) only counted; a failure that counts is always written.
TEST_P(EventOrigin, RepeatsAreFoldedByTheirWholeOrigin) {
  issue("alice");
  store::EventFolding folding;
  store::Store s;
  std::string error;
  ASSERT_TRUE(store::openStore(store_, store::StoreAccess::kChange, &key_, s, error)) << error;
  int64_t now = kNow;
  store::ThrottlePolicy policy = store::kDefaultThrottlePolicy;
  policy.threshold = 1000;  // only the repeat rule at work here
  const auto attemptAt = [&](const store::Origin& origin, const std::string& wrong = "00000000") {
    store::Attempt attempt{ExportKind::kLogin, wrong.c_str(), false, 0};
    attempt.origin = &origin;
    std::vector<store::AttemptReport> reports;
    EXPECT_EQ(store::verifyBatch(s, {store::BatchAttempt{"alice", attempt}},
                                 store::KeyRing{&key_, nullptr}, fixedClock(&now), policy, reports,
                                 error, nullptr, &folding),
              store::StoreStatus::kOk)
        << error;
    EXPECT_EQ(reports.at(0).result, store::AttemptResult::kRejected);
    return reports.at(0).repeat;
  };
  const auto written = [&] {
    store::EventFilter filter;
    filter.token = "alice";
    filter.limit = 1000;
    return events(filter).size();
  };
  const auto origin = [](std::string frontEnd, std::string peer) {
    store::Origin made;
    made.frontEnd = std::move(frontEnd);
    made.peer = std::move(peer);
    return made;
  };
  EXPECT_FALSE(attemptAt(origin("http", "127.0.0.1:40000"))) << "the first is counted";
  EXPECT_EQ(written(), 1u);
  EXPECT_TRUE(attemptAt(origin("http", "127.0.0.1:40001")));
  EXPECT_EQ(written(), 2u) << "the first repeat from its origin";
  for (const char* port : {"40001", "40002", "40003"})
    EXPECT_TRUE(attemptAt(origin("http", std::string("127.0.0.1:") + port)));
  EXPECT_EQ(written(), 2u) << "the same client through other connections";
  EXPECT_EQ(folding.folded.load(), 3u);

  // Each field of the origin makes it another one.
  std::vector<store::Origin> others(8, origin("radius", "127.0.0.1:1812"));
  others[0].frontEnd = "pam";
  others[1].peer = "127.0.0.2:40000";
  others[2].peer = "[::1]:40000";
  others[3].nas = "192.0.2.10";
  others[4].station = "198.51.100.7";
  others[5].service = "sshd";
  others[6].rhost = "198.51.100.8";
  others[7].tty = "/dev/pts/3";
  for (const store::Origin& other : others) EXPECT_TRUE(attemptAt(other));
  EXPECT_EQ(written(), 2u + 8u);
  others[2].peer = "[::1]:40001";
  for (const store::Origin& other : others) EXPECT_TRUE(attemptAt(other));
  EXPECT_EQ(written(), 2u + 8u) << "each origin once a window";
  EXPECT_EQ(folding.folded.load(), 3u + 8u);

  // Another wrong passcode counts, and is written, whatever its origin.
  EXPECT_FALSE(attemptAt(origin("http", "127.0.0.1:40001"), "11111111"));
  EXPECT_EQ(written(), 11u);
  // Past the repeat window the same attempt counts again, and is written.
  now += policy.repeatWindow;
  EXPECT_FALSE(attemptAt(origin("http", "127.0.0.1:40001"), "11111111"));
  EXPECT_EQ(written(), 12u);
  EXPECT_EQ(folding.folded.load(), 11u);
  store::closeStore(s);
}

}  // namespace
}  // namespace quorvin::test
