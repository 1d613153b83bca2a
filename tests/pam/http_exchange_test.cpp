// The module's own HTTP exchange against a peer that answers with canned
// bytes on a Unix socket: well-formed answers in their several framings are
// read, and everything else is a problem, never a status.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "pam/http_exchange.h"
#include "processes.h"

namespace quorvin::pam {
namespace {

// A peer that takes one connection, reads the request until its body is
// complete, writes |answer| and closes (or, with |hold|, keeps the connection
// open without answering until the client goes).
class CannedPeer {
 public:
  // Binds and listens before the thread starts, so a client may connect as soon as the constructor
  // returns: the kernel queues it until accept runs. The path must not exist yet, or bind fails.
  CannedPeer(const std::string& path, std::string answer, bool hold = false) {
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen(listener_, 4), 0);
    // The thread owns the answer but reaches the members through this, so the object must stay in
    // place until the destructor has joined it.
    thread_ = std::thread([this, answer = std::move(answer), hold] {
      const int client = accept(listener_, nullptr, nullptr);
      if (client < 0) return;
      char buffer[4096];
      for (;;) {
        const ssize_t n = read(client, buffer, sizeof buffer);
        if (n <= 0) break;
        request_.append(buffer, static_cast<size_t>(n));
        const size_t head = request_.find("\r\n\r\n");
        const size_t length = request_.find("Content-Length: ");
        // The head is tested first, so stoul sees a complete header line. The name with its colon
        // and space is 16 characters; for the body {} the request is whole at head + 4 + 2 bytes.
        // Without this test both sides would wait for each other.
        if (head != std::string::npos && length != std::string::npos &&
            request_.size() >= head + 4 + std::stoul(request_.substr(length + 16)))
          break;
      }
      if (hold) {
        // Closing here at once would look like an empty answer instead of a silent peer.
        while (read(client, buffer, sizeof buffer) > 0) {
        }
      } else {
        // The client may stop reading and go: no SIGPIPE for the test.
        (void)!send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
      }
      // This close ends an answer that gives no length, and cuts short one that promised more.
      close(client);
    });
  }
  // Shutdown wakes a thread still blocked in accept when no client came; the descriptor is closed
  // only after the join, so the thread cannot use a closed or reused one.
  ~CannedPeer() {
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
  }
  // The thread fills request_ without a lock and stops before it sends the answer, so read this
  // once the exchange has returned that answer, and copy it before the peer is destroyed.
  const std::string& request() const { return request_; }

 private:
  int listener_ = -1;
  std::thread thread_;
  std::string request_;
};

// A request body holding |text|, in the fixed buffer the module sends from.
struct BodyOf : RequestBody {
  // The body must fit in text; size, not a terminator, marks its end.
  explicit BodyOf(const std::string& body) {
    memcpy(text, body.data(), body.size());
    size = body.size();
  }
};

ServiceEndpoint endpointAt(const std::string& path) {
  ServiceEndpoint endpoint;
  endpoint.unixSocket = path;
  endpoint.hostHeader = "localhost";
  endpoint.verifyPath = "/v1/verify";
  return endpoint;
}

// Each row carries the same 21-byte body. The chunked one splits it into 5 bytes and hexadecimal
// 10, which is 16; the last puts a second response behind it that must change neither status nor
// body.
TEST(PamHttpExchange, SendsOneRequestAndReadsEachFraming) {
  const std::string body = "{\"result\":\"accepted\"}";
  const struct {
    const char* name;
    std::string answer;
  } rows[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 21\r\n\r\n" + body},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n{\"res\r\n10\r\nult\":\"accepted\"}\r\n0\r\n\r\n"},
      {"ended by close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body},
      {"more after the answer", "HTTP/1.1 200 OK\r\nContent-Length: 21\r\n\r\n" + body + "HTTP/1.1 500 x\r\n\r\n"},
  };
  for (const auto& row : rows) {
    test::ScratchDir scratch;
    const std::string path = scratch.file("service.sock");
    std::string request;
    HttpReply reply;
    {
      CannedPeer peer(path, row.answer);
      reply = exchangeDirect(endpointAt(path), BodyOf("{\"token\":\"alice\"}"), "Authorization: Bearer s3cret", 5000);
      request = peer.request();
    }
    EXPECT_EQ(reply.status, 200) << row.name << ": " << reply.problem;
    EXPECT_EQ(reply.body, body) << row.name;
    EXPECT_EQ(request.rfind("POST /v1/verify HTTP/1.1\r\nHost: localhost\r\n", 0), 0u) << request;
    EXPECT_NE(request.find("\r\nAuthorization: Bearer s3cret\r\n"), std::string::npos) << request;
    EXPECT_NE(request.find("\r\nContent-Length: 17\r\n"), std::string::npos) << request;
    EXPECT_TRUE(request.ends_with("\r\n\r\n{\"token\":\"alice\"}")) << request;
  }
}

// The two rows over the bound are complete and correctly framed, so only their size can fail them.
// The body cut short promises 100 bytes and brings 10. Status 000 needs a problem too, since 0 is
// what a reply without a status holds.
TEST(PamHttpExchange, AnythingButAWholeAnswerIsAProblem) {
  const struct {
    const char* name;
    std::string answer;
  } rows[] = {
      {"nothing", ""},
      {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n"},
      {"status 0", "HTTP/1.1 000 Zero\r\nContent-Length: 2\r\n\r\n{}"},
      {"cut in the head", "HTTP/1.1 200 OK\r\nContent-Le"},
      {"cut in the body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"result\":"},
      {"body over the bound", "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, ' ')},
      {"head over the bound", "HTTP/1.1 200 OK\r\nX: " + std::string(20000, 'x') + "\r\n\r\n"},
  };
  for (const auto& row : rows) {
    test::ScratchDir scratch;
    const std::string path = scratch.file("service.sock");
    HttpReply reply;
    {
      CannedPeer peer(path, row.answer);
      reply = exchangeDirect(endpointAt(path), BodyOf("{}"), "", 5000);
    }
    EXPECT_EQ(reply.status, 0) << row.name;
    EXPECT_FALSE(reply.problem.empty()) << row.name;
  }
}

TEST(PamHttpExchange, ASilentPeerOrNoPeerEndsWithinTheTimeout) {
  test::ScratchDir scratch;
  const std::string path = scratch.file("service.sock");
  {
    // With hold only the timeout can end the exchange; the client's close then lets the peer's
    // thread finish and be joined.
    CannedPeer peer(path, "", /*hold=*/true);
    const HttpReply reply = exchangeDirect(endpointAt(path), BodyOf("{}"), "", 300);
    EXPECT_EQ(reply.status, 0);
    EXPECT_NE(reply.problem.find("did not answer in time"), std::string::npos) << reply.problem;
  }
  const HttpReply gone = exchangeDirect(endpointAt(scratch.file("none.sock")), BodyOf("{}"), "", 300);
  EXPECT_EQ(gone.status, 0);
  EXPECT_NE(gone.problem.find("cannot be reached"), std::string::npos) << gone.problem;
}

}  // namespace
}  // namespace quorvin::pam
