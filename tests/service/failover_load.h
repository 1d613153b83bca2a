// The load the failover tests keep up while a store server is lost: clients
// that each take the next token not yet taken and send its right passcode,
// then a wrong one, each again after a 503 until it is answered, keeping
// every answer; and the tally the tests read from those answers.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "service_fixture.h"

namespace quorvin::test {

// One verification as a client saw it.
struct Sent {
  std::string token;
  std::string passcode;
  long status = 0;
  std::string result;
  double seconds = 0;  // from sending to the answer
  std::chrono::steady_clock::time_point sentAt, answeredAt;
};

// sendUntilAnswered sends |passcode| for |token| as a front end would, again
// after each 503 (or failed connection) until the service gives a result,
// keeping every answer; when |stop| is given, also until it is set.
void sendUntilAnswered(const Target& target, const std::string& token, const std::string& passcode,
                       std::vector<Sent>& sent, const std::atomic<bool>* stop);

// RightThenWrongLoad runs |clients| threads over |tokens|; client c sends to
// target(c), pausing |pause| after each token. It stops, and joins its
// threads, on stop() or when it goes out of scope. A client stopped while
// its service answers 503 sends again until answered, so that every service
// is seen to come back, unless |giveUpWhenStopped| (a cluster that may not).
class RightThenWrongLoad {
 public:
  RightThenWrongLoad(int clients, const std::function<Target(int)>& target,
                     const std::vector<std::string>& tokens, const std::string& passcode,
                     const std::string& wrong, std::chrono::milliseconds pause,
                     bool giveUpWhenStopped);
  ~RightThenWrongLoad();
  RightThenWrongLoad(const RightThenWrongLoad&) = delete;
  RightThenWrongLoad& operator=(const RightThenWrongLoad&) = delete;

  int tokensDone() const { return tokensDone_.load(); }
  void stop();
  // Every answer of every client; read after stop().
  std::vector<Sent> sent() const;

 private:
  std::atomic<std::size_t> nextToken_{0};
  std::atomic<int> tokensDone_{0};
  std::atomic<bool> stop_{false};
  std::vector<std::vector<Sent>> sentBy_;
  std::vector<std::thread> clients_;
};

// What the answers add up to. Every answer is a result or a 503, and only
// the right passcode is ever accepted (both checked here).
struct Tally {
  std::map<std::string, int> accepted;  // token → acceptances answered
  int unavailable = 0;                  // 503s
  double longest = 0;                   // the longest wait for an answer, s
};
Tally tally(const std::vector<Sent>& sent, const std::string& passcode);

}  // namespace quorvin::test
