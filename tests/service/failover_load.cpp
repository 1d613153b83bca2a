#include "failover_load.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace quorvin::test {

void sendUntilAnswered(const Target& target, const std::string& token, const std::string& passcode,
                       std::vector<Sent>& sent, const std::atomic<bool>* stop) {
  while (stop == nullptr || !*stop) {
    Sent one;
    one.token = token;
    one.passcode = passcode;
    one.sentAt = std::chrono::steady_clock::now();
    const HttpAnswer answer = send(target, verifyCall(token, passcode), 30);
    one.answeredAt = std::chrono::steady_clock::now();
    one.seconds = std::chrono::duration<double>(one.answeredAt - one.sentAt).count();
    one.status = answer.status;
    one.result = resultOf(answer);
    sent.push_back(one);
    if (answer.status == 200) return;
    // A front end's pause before it tries again; nothing waits on it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

RightThenWrongLoad::RightThenWrongLoad(int clients, const std::function<Target(int)>& target,
                                       const std::vector<std::string>& tokens,
                                       const std::string& passcode, const std::string& wrong,
                                       std::chrono::milliseconds pause,
                                       bool giveUpWhenStopped)
    : sentBy_(static_cast<std::size_t>(clients)) {
  const std::atomic<bool>* stop = giveUpWhenStopped ? &stop_ : nullptr;
  for (int c = 0; c < clients; ++c) {
    clients_.emplace_back([this, c, aim = target(c), &tokens, passcode, wrong, pause, stop] {
      std::vector<Sent>& mine = sentBy_[static_cast<std::size_t>(c)];
      for (std::size_t i = nextToken_++; !stop_ && i < tokens.size(); i = nextToken_++) {
        sendUntilAnswered(aim, tokens[i], passcode, mine, stop);
        sendUntilAnswered(aim, tokens[i], wrong, mine, stop);
        ++tokensDone_;
        if (pause.count() > 0) std::this_thread::sleep_for(pause);
      }
    });
  }
}

RightThenWrongLoad::~RightThenWrongLoad() { stop(); }

void RightThenWrongLoad::stop() {
  stop_ = true;
  for (std::thread& client : clients_)
    if (client.joinable()) client.join();
}

std::vector<Sent> RightThenWrongLoad::sent() const {
  std::vector<Sent> all;
  for (const std::vector<Sent>& some : sentBy_) all.insert(all.end(), some.begin(), some.end());
  return all;
}

Tally tally(const std::vector<Sent>& sent, const std::string& passcode) {
  Tally out;
  for (const Sent& one : sent) {
    EXPECT_TRUE(one.status == 200 || one.status == 503) << one.status;
    out.unavailable += one.status == 503;
    out.longest = std::max(out.longest, one.seconds);
    if (one.result == "accepted") {
      EXPECT_EQ(one.passcode, passcode);
      ++out.accepted[one.token];
    }
  }
  return out;
}

}  // namespace quorvin::test
