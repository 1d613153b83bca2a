// Key rotation while logins run: the new key goes in as the current one and
// the old one as the previous, then `quorvin rekey` and SIGHUP come in either
// order. No answer is damaged, every fresh passcode is accepted once and
// recorded, every replay is rejected, and afterwards the previous key can go.
// And a key that is not the deployment's, put in as the current one by
// mistake, seals nothing before the right files are back.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "service_fixture.h"

namespace quorvin::test {
namespace {

constexpr int kTokens = 16;
constexpr int kClients = 4;
// Fresh passcodes: one per time step, from kFirstStep up to kLastStep, all
// within the window around the fixed clock.
constexpr int32_t kFirstStep = kNowStep - 10;
constexpr int32_t kLastStep = kNowStep + 10;

std::vector<std::string> tokenNames() {
  std::vector<std::string> tokens;
  for (int i = 0; i < kTokens; ++i) tokens.push_back("user" + std::to_string(i));
  return tokens;
}

struct SteppedAnswer {
  std::string token;
  int32_t step;
  bool fresh;  // the first time this step's passcode was sent for the token
  HttpAnswer answer;
};

// Logins that go on: each client sends, for each of its tokens in turn, the
// passcode of the token's next time step and then the same passcode again;
// once the steps run out, replays only. Every answer is kept.
class SteppedLoad {
 public:
  SteppedLoad(const Target& target, const std::vector<std::string>& tokens) {
    for (int client = 0; client < kClients; ++client) {
      threads_.emplace_back([this, target, tokens, client] {
        std::map<std::string, int32_t> next;
        for (std::size_t i = static_cast<std::size_t>(client); i < tokens.size(); i += kClients)
          next[tokens[i]] = kFirstStep;
        while (!stop_) {
          for (auto& [token, step] : next) {
            const bool fresh = step <= kLastStep;
            const int32_t sent = fresh ? step : kLastStep;
            const HttpCall call = verifyCall(token, passcodeOf(kSeedHex, sent));
            const HttpAnswer first = send(target, call);
            const HttpAnswer again = send(target, call);
            if (fresh) ++step;
            std::lock_guard lock(mutex_);
            answers_.push_back({token, sent, fresh, first});
            answers_.push_back({token, sent, false, again});
            answered_ += 2;
          }
        }
      });
    }
  }
  ~SteppedLoad() { finish(); }
  std::vector<SteppedAnswer> finish() {
    stop_ = true;
    for (std::thread& thread : threads_)
      if (thread.joinable()) thread.join();
    std::lock_guard lock(mutex_);
    return answers_;
  }
  int answered() {
    std::lock_guard lock(mutex_);
    return answered_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  int answered_ = 0;
  std::vector<SteppedAnswer> answers_;
  std::vector<std::thread> threads_;
};

enum class Order { kSighupFirst, kRekeyFirst };

class KeyRotation : public ServiceTestBase,
                    public ::testing::WithParamInterface<std::tuple<std::string, Order>> {
 protected:
  KeyRotation() : ServiceTestBase(std::get<0>(GetParam())) {}

  void SetUp() override {
    ServiceTestBase::SetUp();
    if (IsSkipped()) return;
    previousFile_ = scratch_.file("record.key.previous");
    ringEnv_ = {"QUORVIN_PREVIOUS_RECORD_KEY_FILE=" + previousFile_};
  }

  // acceptedEvents counts, per token, the acceptances that `quorvin log` shows.
  std::map<std::string, int> acceptedEvents() {
    const ToolRun log = runWith(ringEnv_, {"log", "--limit", "1000000"});
    EXPECT_EQ(log.status, 0) << log.err;
    EXPECT_EQ(log.out.find("damaged"), std::string::npos) << log.out;
    return test::acceptedEvents(log);
  }

  // sighup sends SIGHUP and waits for the reload's line naming |previous|.
  void sighup(ServiceProcess& service, const std::string& previous) {
    const std::string line = "reload: record key reloaded (current key " + keyFile_ +
                             ", previous key " + previous + ")";
    auto count = [&] {
      const std::string log = readFile(service.logPath);
      std::size_t n = 0;
      for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
      return n;
    };
    const std::size_t before = count();
    kill(service.pid, SIGHUP);
    ASSERT_TRUE(waitFor([&] { return count() > before; }, 30)) << readFile(service.logPath);
  }

  std::string previousFile_;
  std::vector<std::string> ringEnv_;
};

std::string rotationName(const ::testing::TestParamInfo<std::tuple<std::string, Order>>& info) {
  return std::get<0>(info.param) +
         (std::get<1>(info.param) == Order::kSighupFirst ? "_SighupThenRekey" : "_RekeyThenSighup");
}

INSTANTIATE_TEST_SUITE_P(Orders, KeyRotation,
                         ::testing::Combine(storeBackends(),
                                            ::testing::Values(Order::kSighupFirst,
                                                              Order::kRekeyFirst)),
                         rotationName);

TEST_P(KeyRotation, LoginsGoOnThroughRekeyAndReloadInEitherOrder) {
  for (const std::string& token : tokenNames()) issue(token);
  ServiceProcess service = startService({}, ringEnv_);
  ASSERT_GT(service.pid, 0);
  SteppedLoad load(tcpTarget(service), tokenNames());
  ASSERT_TRUE(waitFor([&] { return load.answered() >= 2 * kTokens; }, 30));

  // The new key becomes the current one, the old one the previous.
  const std::string next = scratch_.file("record.key.new");
  ASSERT_EQ(runWith(ringEnv_, {"keygen", "--out", next}).status, 0);
  const std::vector<std::string> keyTexts{readFile(keyFile_).substr(0, 32),
                                          readFile(next).substr(0, 32)};
  ASSERT_EQ(rename(keyFile_.c_str(), previousFile_.c_str()), 0);
  ASSERT_EQ(rename(next.c_str(), keyFile_.c_str()), 0);

  const auto rekey = [&] {
    const ToolRun moved = runWith(ringEnv_, {"rekey"});
    EXPECT_EQ(moved.status, 0) << moved.out << moved.err;
  };
  if (std::get<1>(GetParam()) == Order::kSighupFirst) {
    sighup(service, previousFile_);
    rekey();
  } else {
    rekey();
    sighup(service, previousFile_);
  }
  // Logins go on under the new ring for a while.
  const int afterRotation = load.answered();
  ASSERT_TRUE(waitFor([&] { return load.answered() >= afterRotation + 4 * kTokens; }, 30));
  const std::vector<SteppedAnswer> answers = load.finish();

  std::map<std::string, int> accepted;
  for (const SteppedAnswer& entry : answers) {
    ASSERT_EQ(entry.answer.status, 200) << entry.token << " " << entry.answer.body;
    const std::string result = resultOf(entry.answer);
    // A fresh passcode is accepted; sent again, it is a replay.
    EXPECT_EQ(result, entry.fresh ? "accepted" : "rejected")
        << entry.token << " step " << entry.step - kNowStep;
    if (result == "accepted") ++accepted[entry.token];
  }
  EXPECT_EQ(acceptedEvents(), accepted);

  // Every record has moved: the previous key opens none and can go.
  const ToolRun status = runWith(ringEnv_, {"key", "status"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_NE(status.out.find("current key   " + std::to_string(kTokens) + " records\n"),
            std::string::npos)
      << status.out;
  EXPECT_NE(status.out.find("previous key  0 records\n"), std::string::npos) << status.out;
  ASSERT_EQ(unlink(previousFile_.c_str()), 0);
  sighup(service, "none");
  // Each token's next passcode passes once, under the current key alone.
  for (const std::string& token : tokenNames()) {
    const HttpCall call = verifyCall(token, passcodeOf(kSeedHex, kLastStep + 1));
    EXPECT_EQ(resultOf(send(tcpTarget(service), call)), "accepted") << token;
    EXPECT_EQ(resultOf(send(unixTarget(service), call)), "rejected") << token;
  }
  EXPECT_EQ(stopService(service, SIGTERM), 0);
  // The log names files and outcomes, never a key.
  const std::string log = readFile(service.logPath);
  for (const std::string& key : keyTexts) EXPECT_EQ(log.find(key), std::string::npos);
}

// An unrelated key put in as the current one, the deployment's key as the
// previous: the rows open under the previous key only, so the service holds
// the ring back and seals under the previous key. Logins go on; once the
// right files are back, every row opens. (Before, each login resealed its
// row under the unrelated key, and with the right files back those rows
// answered damaged.)
class WrongCurrentKey : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    if (IsSkipped()) return;
    previousFile_ = scratch_.file("record.key.previous");
    ringEnv_ = {"QUORVIN_PREVIOUS_RECORD_KEY_FILE=" + previousFile_};
  }

  // sighup sends SIGHUP and waits for the reload's line naming |previous|.
  void sighup(ServiceProcess& service, const std::string& previous) {
    const std::string line = "reload: record key reloaded (current key " + keyFile_ +
                             ", previous key " + previous + ")";
    const std::size_t before = countOf(readFile(service.logPath), line);
    kill(service.pid, SIGHUP);
    ASSERT_TRUE(waitFor([&] { return countOf(readFile(service.logPath), line) > before; }, 30))
        << readFile(service.logPath);
  }

  static std::size_t countOf(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }

  std::string previousFile_;
  std::vector<std::string> ringEnv_;
};

INSTANTIATE_TEST_SUITE_P(Stores, WrongCurrentKey, storeBackends(), backendName);

TEST_P(WrongCurrentKey, IsHeldBackAndSealsNothing) {
  const std::vector<std::string> tokens{"alice", "bob"};
  for (const std::string& token : tokens) issue(token);
  ServiceProcess service = startService({}, ringEnv_);
  ASSERT_GT(service.pid, 0);
  int32_t step = kNowStep - 5;
  const auto login = [&](const std::string& token) {
    return resultOf(send(tcpTarget(service), verifyCall(token, passcodeOf(kSeedHex, step))));
  };
  for (const std::string& token : tokens) EXPECT_EQ(login(token), "accepted") << token;

  // The deployment's key goes to the previous key's place; an unrelated one
  // takes the current key's.
  const std::string right = readFile(keyFile_);
  const std::string other = scratch_.file("record.key.other");
  ASSERT_EQ(runWith(ringEnv_, {"keygen", "--out", other}).status, 0);
  const std::string otherText = readFile(other);
  ASSERT_EQ(rename(keyFile_.c_str(), previousFile_.c_str()), 0);
  ASSERT_EQ(rename(other.c_str(), keyFile_.c_str()), 0);
  sighup(service, previousFile_);

  // Logins go on, verified under the previous key; the log says why the
  // ring is held back, naming files and counts only.
  ++step;
  for (const std::string& token : tokens) EXPECT_EQ(login(token), "accepted") << token;
  EXPECT_TRUE(waitFor([&] { return readFile(service.logPath).find("key ring held back") != std::string::npos; }, 30))
      << readFile(service.logPath);
  const ToolRun status = runWith(ringEnv_, {"key", "status"});
  EXPECT_NE(status.out.find("previous key  2 records\n"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("the current key opens no record while the previous key opens them"),
            std::string::npos)
      << status.out;

  // The right files again: every row opens under the deployment's key.
  ASSERT_EQ(unlink(keyFile_.c_str()), 0);
  ASSERT_EQ(rename(previousFile_.c_str(), keyFile_.c_str()), 0);
  sighup(service, "none");
  ++step;
  for (const std::string& token : tokens) EXPECT_EQ(login(token), "accepted") << token;
  const ToolRun after = runWith(ringEnv_, {"key", "status"});
  EXPECT_EQ(after.status, 0) << after.out << after.err;
  EXPECT_NE(after.out.find("current key   2 records\n"), std::string::npos) << after.out;
  EXPECT_EQ(stopService(service, SIGTERM), 0);
  const std::string log = readFile(service.logPath);
  for (const std::string& key : {right.substr(0, 32), otherText.substr(0, 32)})
    EXPECT_EQ(log.find(key), std::string::npos) << "the log holds a key";
  EXPECT_EQ(log.find("damaged"), std::string::npos) << log;
}

}  // namespace
}  // namespace quorvin::test

namespace quorvin::test {
namespace {

// A rotation through which every login names a user, none a token: a
// user's login proves the current key by the rows it reaches as one naming
// a token does by its own. Once `quorvin rekey` has moved the rows, the
// ring is no longer held back, and logins leave the rows under the new
// key. (Before, the ring stayed held back and each user's login resealed
// its token under the previous key again, which then could not go.)
class UserLoginsThroughRotation : public WrongCurrentKey {};
INSTANTIATE_TEST_SUITE_P(Stores, UserLoginsThroughRotation, storeBackends(), backendName);

TEST_P(UserLoginsThroughRotation, ProveTheCurrentKey) {
  issue("uma-phone");
  ASSERT_EQ(run({"assign", "uma-phone", "uma"}).status, 0);
  ServiceProcess service = startService({}, ringEnv_);
  ASSERT_GT(service.pid, 0);
  int32_t step = kNowStep - 5;
  const auto login = [&] {
    HttpCall call = verifyCall("uma", passcodeOf(kSeedHex, step));
    call.body = nlohmann::json{{"user", "uma"}, {"passcode", passcodeOf(kSeedHex, step)}}.dump();
    return resultOf(send(tcpTarget(service), call));
  };
  EXPECT_EQ(login(), "accepted");

  // The new key becomes the current one, the old one the previous; the
  // rows move under the new key.
  const std::string next = scratch_.file("record.key.new");
  ASSERT_EQ(runWith(ringEnv_, {"keygen", "--out", next}).status, 0);
  ASSERT_EQ(rename(keyFile_.c_str(), previousFile_.c_str()), 0);
  ASSERT_EQ(rename(next.c_str(), keyFile_.c_str()), 0);
  sighup(service, previousFile_);
  const ToolRun moved = runWith(ringEnv_, {"rekey"});
  ASSERT_EQ(moved.status, 0) << moved.out << moved.err;

  for (int i = 0; i < 3; ++i) {
    ++step;
    EXPECT_EQ(login(), "accepted") << i;
  }
  const ToolRun status = runWith(ringEnv_, {"key", "status"});
  EXPECT_NE(status.out.find("current key   1 record\n"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("previous key  0 records\n"), std::string::npos) << status.out;

  // The previous key can go: the next login passes under the current key
  // alone.
  ASSERT_EQ(unlink(previousFile_.c_str()), 0);
  sighup(service, "none");
  ++step;
  EXPECT_EQ(login(), "accepted");
  EXPECT_EQ(stopService(service, SIGTERM), 0);
  EXPECT_EQ(readFile(service.logPath).find("damaged"), std::string::npos)
      << readFile(service.logPath);
}

}  // namespace
}  // namespace quorvin::test
