// Clients that hold connections without finishing a request: each one is cut
// at its deadline however slowly it trickles, and a flood of them from one
// address leaves room for everyone else, over TCP and the Unix socket.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <thread>

#include "service_fixture.h"

namespace quorvin::test {
namespace {

using Clock = std::chrono::steady_clock;

// connectFrom opens a TCP connection to the service from |source|, a
// loopback address of its own, as a client on another host would.
int connectFrom(const ServiceProcess& service, const char* source) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, source, &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(static_cast<uint16_t>(service.port));
  remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// closedByPeer tells whether the service has closed |fd| (end of stream or a
// reset), reading whatever it sent.
bool closedByPeer(int fd) {
  char buffer[512];
  for (;;) {
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, 0) <= 0) return false;
    const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n <= 0) return true;
  }
}

bool sendText(int fd, const std::string& text) {
  return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

long metricValue(const std::string& metrics, const std::string& name) {
  std::smatch match;
  if (!std::regex_search(metrics, match, std::regex("\n" + name + " ([0-9]+)"))) return -1;
  return std::stol(match[1]);
}

// Each way of trickling, every half second, is cut at the request deadline
// (2 s here) although no gap between bytes ever reaches the idle timeout.
TEST_F(SqliteServiceTest, TricklingClientsAreCutAtTheRequestDeadline) {
  issue("alice");
  ServiceProcess service = startService({"--request-timeout", "2"});
  const std::string head = "POST /v1/verify HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n";
  const struct {
    const char* name;
    bool tcp;
    std::string first;  // sent at once
    std::string drip;   // then sent every half second
  } rows[] = {
      {"request line, TCP", true, "POST /v1/verify HTT", "P"},
      {"headers, TCP", true, head, "X-Drip: 1\r\n"},
      {"headers, Unix socket", false, head, "X-Drip: 1\r\n"},
      {"body, TCP", true, head + "Authorization: Bearer " + secret_ + "\r\n\r\n{", " "},
  };
  for (const auto& row : rows) {
    const int fd = connectTo(row.tcp ? tcpTarget(service) : unixTarget(service));
    ASSERT_GE(fd, 0) << row.name;
    const auto started = Clock::now();
    bool cut = !sendText(fd, row.first);
    while (!cut && Clock::now() - started < std::chrono::seconds(30)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      cut = closedByPeer(fd) || !sendText(fd, row.drip);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    close(fd);
    EXPECT_TRUE(cut) << row.name << ": still open after " << seconds << " s";
    EXPECT_GE(seconds, 1.5) << row.name << ": cut before its deadline";
  }
  const HttpAnswer metrics = send(tcpTarget(service), {"GET", "/metrics", "", {}});
  EXPECT_GE(metricValue(metrics.body, "quorvin_connections_cut_total"), 4) << metrics.body;
}

// 300 slow connections from one address, each trickling a header line: they
// get the per-address share of the TCP listener and no more, so a client
// from another address, and one on the Unix socket, are answered at once.
TEST_F(SqliteServiceTest, AFloodOfSlowConnectionsLeavesRoomForOthers) {
  issue("alice");
  ServiceProcess service =
      startService({"--max-connections", "64", "--connections-per-address", "16"});
  std::vector<int> flood;
  for (int i = 0; i < 300; ++i) {
    const int fd = connectFrom(service, "127.0.0.2");
    if (fd >= 0 && sendText(fd, "POST /v1/verify HTTP/1.1\r\nHost: x\r\n")) flood.push_back(fd);
  }
  ASSERT_GE(flood.size(), 16u);
  std::atomic<bool> flooding{true};
  std::thread drip([&] {
    while (flooding.load()) {
      for (const int fd : flood) sendText(fd, "X-Drip: 1\r\n");
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
  });
  // The flood holds its share before anyone else comes.
  ASSERT_TRUE(waitFor(
      [&] {
        const HttpAnswer metrics = send(unixTarget(service), {"GET", "/metrics", "", {}});
        return metricValue(metrics.body, "quorvin_open_connections") >= 16;
      },
      30));

  for (const Target& target : {tcpTarget(service), unixTarget(service)}) {
    const auto started = Clock::now();
    const HttpAnswer health = send(target, {"GET", "/v1/health", "", {}}, 5);
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    EXPECT_EQ(health.status, 200) << (target.tcp ? "TCP" : "Unix socket");
    EXPECT_LT(seconds, 1.0) << (target.tcp ? "TCP" : "Unix socket");
  }
  EXPECT_EQ(resultOf(send(unixTarget(service), verifyCall("alice", "12345678"))), "rejected");
  const HttpAnswer metrics = send(unixTarget(service), {"GET", "/metrics", "", {}});
  // The flood's share and the test's own few requests (closed ones may not
  // yet be reaped): nowhere near the 300 the flood opened.
  EXPECT_LE(metricValue(metrics.body, "quorvin_open_connections"), 16 + 4) << metrics.body;

  flooding = false;
  drip.join();
  for (const int fd : flood) close(fd);
  EXPECT_EQ(stopService(service, SIGTERM), 0);
}

}  // namespace
}  // namespace quorvin::test
