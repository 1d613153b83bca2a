#include "service/http_server.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "src/primitives/secure.h"
#include "service/request_log.h"

namespace quorvin::service {

// One request from its first byte to its answer.
struct Exchange {
  ListenerDaemon* slot = nullptr;
  MHD_Connection* connection = nullptr;
  SteadyTime start;
  RequestHead head;  // read once, when the request's head has arrived
  std::string body;
  bool tooLarge = false;
  bool bodyUnread = false;  // answered before the body it announced was read
  enum class Phase { kReading, kWaiting, kAnswered } phase = Phase::kReading;
  Handling handling;
  // While waiting, the job is the batcher's; its outcome comes back here,
  // written before the connection is resumed.
  bool ping = false;
  VerifyOutcome outcome;
  uint64_t number = 0;  // its place among the delivered outcomes
  HttpResponse reply;   // the outcome's answer, made with its log line
  bool logged = false;  // its line is written
  const char* method = "-";
  std::string peer;  // peerOf, once
  int status = 0;
  const char* result = "-";
};

namespace {

// GnuTLS priorities of the TLS listeners: TLS 1.3 and 1.2 only, with
// forward-secret key exchange and AEAD ciphers; no CBC, no SHA-1 signatures.
constexpr char kTlsPriorities[] =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2:-CIPHER-ALL:+AES-256-GCM:+AES-128-GCM:"
    "+CHACHA20-POLY1305:-MAC-ALL:+AEAD:-KX-ALL:+ECDHE-ECDSA:+ECDHE-RSA:-SIGN-RSA-SHA1:"
    "-SIGN-ECDSA-SHA1:-SIGN-DSA-SHA1:%SERVER_PRECEDENCE";


// Returns the literal from the list, not the caller's pointer, so the result outlives the
// connection and a made-up method is logged as a dash.
const char* knownMethod(const char* method) {
  for (const char* name : {"GET", "POST", "PUT", "DELETE", "HEAD", "OPTIONS", "PATCH"})
    if (std::strcmp(method, name) == 0) return name;
  return "-";
}

// A missing header and an empty one both come back as an empty view. It points into memory that
// libmicrohttpd keeps for the request, so it must not be held longer.
std::string_view headerOf(MHD_Connection* connection, const char* name) {
  const char* value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
  return value != nullptr ? std::string_view(value) : std::string_view();
}

std::string peerOf(const Exchange& exchange) {
  if (!exchange.slot->listener->tcp) return "unix";
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(exchange.connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (info == nullptr || info->client_addr == nullptr) return "-";
  return addressText(info->client_addr);
}

WatchedConnection* watchedOf(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  return info != nullptr ? static_cast<WatchedConnection*>(info->socket_context) : nullptr;
}

void enterPhase(const Exchange& exchange, ConnectionPhase phase) {
  DeadlineKeeper* keeper = exchange.slot->server->keeper.get();
  if (keeper != nullptr) keeper->enter(watchedOf(exchange.connection), phase);
}

// Answers many requests share, made once on each HTTP thread and queued
// again (libmicrohttpd counts a response's users): making one copies its
// body and allocates each header, for every request. Only answers whose
// body says nothing of the request are kept (HttpResponse::shared).
class SharedAnswers {
 public:
  SharedAnswers() = default;
  SharedAnswers(const SharedAnswers&) = delete;
  SharedAnswers& operator=(const SharedAnswers&) = delete;
  ~SharedAnswers() {
    for (Kept& kept : kept_)
      if (kept.reply != nullptr) MHD_destroy_response(kept.reply);
  }

  // find gives the kept answer for |response|, or nullptr.
  MHD_Response* find(const HttpResponse& response, bool close) const {
    for (const Kept& kept : kept_)
      if (kept.reply != nullptr && kept.status == response.status && kept.close == close &&
          kept.contentType == response.contentType && kept.body == response.body)
        return kept.reply;
    return nullptr;
  }

  // keep holds on to |reply| for |response|, in place of the oldest kept.
  void keep(const HttpResponse& response, bool close, MHD_Response* reply) {
    Kept& slot = kept_[next_];
    next_ = (next_ + 1) % kept_.size();
    if (slot.reply != nullptr) MHD_destroy_response(slot.reply);
    slot = Kept{response.status, close, response.contentType, response.body, reply};
  }

 private:
  struct Kept {
    int status = 0;
    bool close = false;
    const char* contentType = nullptr;
    std::string body;
    MHD_Response* reply = nullptr;
  };
  std::array<Kept, 8> kept_{};
  std::size_t next_ = 0;
};

// makeReply builds the libmicrohttpd answer for |response|.
MHD_Response* makeReply(const HttpResponse& response, bool close) {
  MHD_Response* reply = MHD_create_response_from_buffer(
      response.body.size(), const_cast<char*>(response.body.data()), MHD_RESPMEM_MUST_COPY);
  if (reply == nullptr) return nullptr;
  MHD_add_response_header(reply, MHD_HTTP_HEADER_CONTENT_TYPE, response.contentType);
  MHD_add_response_header(reply, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
  if (response.allow != nullptr) MHD_add_response_header(reply, MHD_HTTP_HEADER_ALLOW, response.allow);
  if (response.challenge)
    MHD_add_response_header(reply, MHD_HTTP_HEADER_WWW_AUTHENTICATE, "Bearer");
  if (close) MHD_add_response_header(reply, MHD_HTTP_HEADER_CONNECTION, "close");
  return reply;
}

MHD_Result answer(Exchange& exchange, const HttpResponse& response) {
  exchange.phase = Exchange::Phase::kAnswered;
  enterPhase(exchange, ConnectionPhase::kSending);
  exchange.status = response.status;
  const bool close =
      exchange.bodyUnread || exchange.slot->server->draining.load(std::memory_order_relaxed);
  const bool shared = response.shared && response.allow == nullptr && !response.challenge;
  thread_local SharedAnswers sharedAnswers;
  MHD_Response* reply = shared ? sharedAnswers.find(response, close) : nullptr;
  if (reply != nullptr)
    return MHD_queue_response(exchange.connection, static_cast<unsigned>(response.status), reply);
  reply = makeReply(response, close);
  if (reply == nullptr) return MHD_NO;
  const MHD_Result queued = MHD_queue_response(exchange.connection,
                                               static_cast<unsigned>(response.status), reply);
  if (shared) {
    sharedAnswers.keep(response, close, reply);
  } else {
    MHD_destroy_response(reply);
  }
  return queued;
}

// The word the request log gives a finished job.
const char* resultOf(const Exchange& exchange) {
  const Outcome outcome = exchange.outcome.outcome;
  if (!exchange.ping) return outcomeName(outcome);
  return outcome == Outcome::kAccepted ? "ok" : "unavailable";
}

std::string logLineOf(const Exchange& exchange, double seconds) {
  const bool pending = exchange.handling.format != nullptr;
  return formatLogLine(RequestLogEntry{static_cast<int64_t>(std::time(nullptr)),
                                       exchange.peer,
                                       exchange.handling.logPath[0] == '-' ? "-" : exchange.method,
                                       exchange.handling.logPath,
                                       &exchange.handling.logToken,
                                       exchange.status,
                                       pending ? exchange.result : "-",
                                       seconds});
}

double secondsSince(SteadyTime start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The batcher's one call back for a job: its outcome, once its batch has
// committed (or failed, or the answer bound came first). The request is
// resumed by relayResumes, once the batcher has delivered the whole group.
void deliverOutcome(void* context, const VerifyOutcome& outcome) {
  auto* exchange = static_cast<Exchange*>(context);
  HttpServer& server = *exchange->slot->server;
  exchange->outcome = outcome;
  server.routes.metrics->waitingForStore.fetch_sub(1, std::memory_order_relaxed);
  // The last touch: once it is in the relay, any thread may resume it, and
  // its HTTP thread may then finish and free it.
  const std::lock_guard lock(server.relay.mutex);
  exchange->number = server.relay.delivered++;
  server.relay.waiting.push_back(exchange);
}

// After a group of deliveries: unless a resumed request is already on its
// way to take them, one of the waiting requests is resumed to carry the
// others to its HTTP thread (takeResumes).
void relayResumes(void* context) {
  auto& server = *static_cast<HttpServer*>(context);
  Exchange* carrier = nullptr;
  {
    const std::lock_guard lock(server.relay.mutex);
    if (server.relay.carrierOut || server.relay.waiting.empty()) return;
    carrier = server.relay.waiting.back();
    server.relay.waiting.pop_back();
    server.relay.carrierOut = true;
  }
  MHD_resume_connection(carrier->connection);
}

// prepareAnswer makes a delivered request's answer and adds its log line to
// |lines|; the line's time is the request's until then.
void prepareAnswer(Exchange& exchange, std::string& lines) {
  exchange.result = resultOf(exchange);
  exchange.reply = exchange.handling.format(exchange.outcome);
  exchange.status = exchange.reply.status;
  exchange.logged = true;
  lines += logLineOf(exchange, secondsSince(exchange.start));
}

// takeResumes resumes every request waiting in the relay, once their answers
// are made and their lines written, |carrier|'s (one taken from the relay
// before, not yet answered) among them.
void takeResumes(HttpServer& server, Exchange* carrier = nullptr) {
  std::vector<Exchange*> waiting;
  if (carrier == nullptr) {
    // Most calls find nothing: they need not wait for a write.
    const std::lock_guard lock(server.relay.mutex);
    if (server.relay.waiting.empty()) {
      server.relay.carrierOut = false;
      return;
    }
  }
  {
    const std::lock_guard writing(server.relay.writing);
    {
      const std::lock_guard lock(server.relay.mutex);
      server.relay.carrierOut = false;
      if (server.relay.waiting.empty() && carrier == nullptr) return;
      waiting.swap(server.relay.waiting);
    }
    if (carrier != nullptr) {
      // The carrier came last to the relay of those it carries, or nearly.
      auto at = waiting.end();
      while (at != waiting.begin() && (*(at - 1))->number > carrier->number) --at;
      waiting.insert(at, carrier);
    }
    std::string lines;
    for (Exchange* exchange : waiting) prepareAnswer(*exchange, lines);
    writeLogLine(lines);
  }
  for (Exchange* exchange : waiting)
    if (exchange != carrier) MHD_resume_connection(exchange->connection);
}

HttpRequest requestOf(Exchange& exchange, const char* method, const char* url) {
  HttpRequest request;
  request.head = exchange.head;
  request.method = method;
  request.path = url;
  request.contentType = headerOf(exchange.connection, MHD_HTTP_HEADER_CONTENT_TYPE);
  request.body = exchange.body;
  request.bodyTooLarge = exchange.tooLarge;
  request.peer = exchange.peer;
  return request;
}

MHD_Result dispatch(Exchange& exchange, const char* method, const char* url) {
  HttpServer& server = *exchange.slot->server;
  handleRequest(server.routes, requestOf(exchange, method, url), exchange.handling);
  secureWipe(exchange.body.data(), exchange.body.size());
  exchange.body.clear();
  if (!exchange.handling.pending) return answer(exchange, exchange.handling.response);
  exchange.phase = Exchange::Phase::kWaiting;
  enterPhase(exchange, ConnectionPhase::kWaiting);
  OwnedJob job = std::move(exchange.handling.job);
  exchange.ping = job->ping;
  job->deliver = deliverOutcome;
  job->context = &exchange;
  MHD_suspend_connection(exchange.connection);
  server.routes.metrics->waitingForStore.fetch_add(1, std::memory_order_relaxed);
  submitJob(*server.batcher, std::move(job));
  return MHD_YES;
}

MHD_Result onRequest(void* cls, MHD_Connection* connection, const char* url, const char* method,
                     const char*, const char* uploadData, size_t* uploadSize, void** state) {
  auto* slot = static_cast<ListenerDaemon*>(cls);
  auto* exchange = static_cast<Exchange*>(*state);
  if (exchange == nullptr) {
    // Owned by libmicrohttpd's request state from here to onCompleted.
    auto owned = std::make_unique<Exchange>();
    exchange = owned.get();
    *state = owned.release();
    exchange->slot = slot;
    exchange->connection = connection;
    exchange->start = std::chrono::steady_clock::now();
    exchange->method = knownMethod(method);
    exchange->peer = peerOf(*exchange);
    slot->server->inFlight.fetch_add(1, std::memory_order_relaxed);
    exchange->head = readRequestHead(slot->server->routes, method, url,
                                     headerOf(connection, MHD_HTTP_HEADER_AUTHORIZATION),
                                     slot->listener->tcp);
    // Refused before the body is read: a client without the secret, or one
    // that announces more than the cap, gets its answer without sending it.
    const std::string_view length = headerOf(connection, MHD_HTTP_HEADER_CONTENT_LENGTH);
    exchange->tooLarge =
        length.size() > 9 ||
        (!length.empty() &&
         std::strtoull(std::string(length).c_str(), nullptr, 10) > exchange->head.bodyLimit);
    if (!exchange->head.authorized || exchange->tooLarge) {
      exchange->bodyUnread =
          (!length.empty() && length != "0") ||
          !headerOf(connection, MHD_HTTP_HEADER_TRANSFER_ENCODING).empty();
      return dispatch(*exchange, method, url);
    }
    return MHD_YES;
  }
  switch (exchange->phase) {
    case Exchange::Phase::kReading:
      if (*uploadSize > 0) {
        if (exchange->body.size() + *uploadSize > exchange->head.bodyLimit) {
          exchange->tooLarge = true;
        } else {
          exchange->body.append(uploadData, *uploadSize);
        }
        *uploadSize = 0;
        return MHD_YES;
      }
      return dispatch(*exchange, method, url);
    case Exchange::Phase::kWaiting:
      // The carrier makes its own answer with those it carries.
      takeResumes(*slot->server, exchange->logged ? nullptr : exchange);
      return answer(*exchange, exchange->reply);
    case Exchange::Phase::kAnswered:
      // Body bytes after an early answer: nobody reads them.
      *uploadSize = 0;
      return MHD_YES;
  }
  return MHD_NO;
}

// lingerOver hands the socket of a connection answered before its body to
// the deadline keeper; libmicrohttpd then shuts down the sending side and
// closes its own descriptor, and the duplicate keeps the socket open.
void lingerOver(HttpServer& server, MHD_Connection* connection) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  if (info == nullptr || server.keeper == nullptr) return;
  const int fd = fcntl(info->connect_fd, F_DUPFD_CLOEXEC, 0);
  if (fd >= 0) server.keeper->linger(fd);
}

void onCompleted(void* cls, MHD_Connection* connection, void** state,
                 MHD_RequestTerminationCode termination) {
  auto* slot = static_cast<ListenerDaemon*>(cls);
  std::unique_ptr<Exchange> exchange(static_cast<Exchange*>(*state));
  if (exchange == nullptr) return;
  *state = nullptr;
  // A request still waiting was resumed (libmicrohttpd ends no suspended
  // request, and the batcher, stopped before the HTTP side, has answered
  // every job), but its client left before the answer could be sent: the
  // outcome is in, so it is logged and the request ends.
  if (exchange->phase == Exchange::Phase::kWaiting)
    takeResumes(*slot->server, exchange->logged ? nullptr : exchange.get());
  const double seconds = secondsSince(exchange->start);
  observeSeconds(slot->server->routes.metrics->requestSeconds, seconds);
  // A request the store answered was logged with its answer.
  if (!exchange->logged) writeLogLine(logLineOf(*exchange, seconds));
  if (exchange->bodyUnread && termination == MHD_REQUEST_TERMINATED_COMPLETED_OK)
    lingerOver(*slot->server, connection);
  enterPhase(*exchange, ConnectionPhase::kIdle);
  if (exchange->handling.job != nullptr) wipeRequest(exchange->handling.job->request);
  secureWipe(exchange->body.data(), exchange->body.size());
  secureWipe(exchange->reply.body.data(), exchange->reply.body.size());
  exchange.reset();
  slot->server->inFlight.fetch_sub(1, std::memory_order_relaxed);
}

void onConnection(void* cls, MHD_Connection* connection, void** socketContext,
                  MHD_ConnectionNotificationCode code) {
  auto* slot = static_cast<ListenerDaemon*>(cls);
  HttpServer& server = *slot->server;
  server.routes.metrics->openConnections.fetch_add(code == MHD_CONNECTION_NOTIFY_STARTED ? 1 : -1,
                                                   std::memory_order_relaxed);
  if (server.keeper == nullptr) return;
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    *socketContext = info != nullptr ? server.keeper->opened(info->connect_fd) : nullptr;
  } else {
    server.keeper->closed(static_cast<WatchedConnection*>(*socketContext));
    *socketContext = nullptr;
  }
}

// A request's line has been read: a connection that was idle is receiving
// again, with a new deadline for this request. The value returned becomes
// the request's state, which onRequest starts from nothing.
void* onRequestLine(void* cls, const char*, MHD_Connection* connection) {
  auto* slot = static_cast<ListenerDaemon*>(cls);
  if (slot->server->keeper != nullptr)
    slot->server->keeper->enter(watchedOf(connection), ConnectionPhase::kReceiving);
  return nullptr;
}

// The library's messages, at most this many a second: a flood of failing
// connections ("Too many open files") must not become a flood of log.
constexpr int kLibraryMessagesPerSecond = 5;

// admitLibraryMessage tells whether a message may be written now; when a new
// second begins after some were dropped, |dropped| says how many.
bool admitLibraryMessage(MessageBudget& budget, uint64_t& dropped) {
  const std::lock_guard<std::mutex> lock(budget.mutex);
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  dropped = 0;
  if (now != budget.second) {
    budget.second = now;
    budget.written = 0;
    dropped = budget.suppressed;
    budget.suppressed = 0;
  }
  if (budget.written >= kLibraryMessagesPerSecond) {
    ++budget.suppressed;
    return false;
  }
  ++budget.written;
  return true;
}

void onLibraryMessage(void* cls, const char* format, va_list args) {
  uint64_t dropped = 0;
  const bool admitted = admitLibraryMessage(static_cast<HttpServer*>(cls)->libraryMessages, dropped);
  if (dropped > 0)
    writeLogLine("quorvin serve: http: " + std::to_string(dropped) + " more messages not logged\n");
  if (!admitted) return;
  char message[256];
  std::vsnprintf(message, sizeof message, format, args);
  std::string line = "quorvin serve: http: ";
  for (const char* c = message; *c != '\0'; ++c) line += (*c == '\n') ? ' ' : *c;
  while (!line.empty() && line.back() == ' ') line.pop_back();
  writeLogLine(line + "\n");
}

}  // namespace

HttpSettings::~HttpSettings() { secureWipe(tlsKey.data(), tlsKey.size()); }

bool startHttp(HttpServer& server, std::vector<Listener>& listeners, std::string& error) {
  static_assert(kKeeperPeriod == kExpiryPeriod, "the keeper runs the store's expiry");
  Batcher* batcher = server.batcher;
  if (batcher != nullptr) {
    batcher->delivered = relayResumes;
    batcher->deliveredContext = &server;
  }
  HttpServer* self = &server;
  server.keeper = std::make_unique<DeadlineKeeper>(
      server.settings.deadlines, LingerSettings{}, server.routes.metrics->connectionsCut,
      [batcher, self](SteadyTime now) {
        if (batcher != nullptr) expireQueued(*batcher, now);
        // Should a carrier's request end without running (libmicrohttpd
        // calls back every resumed one), none waits longer than this pass.
        takeResumes(*self);
      });
  if (!server.keeper->running()) {
    error = "cannot start the thread that keeps the connections' deadlines";
    return false;
  }
  const bool haveTls = !server.settings.tlsCertificate.empty() && !server.settings.tlsKey.empty();
  for (Listener& listener : listeners) {
    auto slot = std::make_unique<ListenerDaemon>();
    slot->server = &server;
    slot->listener = &listener;
    slot->tls = listener.tcp && haveTls;
    // poll(), not epoll: the drain stops a daemon accepting while its threads
    // serve, and libmicrohttpd's epoll loop can take the listening socket out
    // of its set in the same instant as the call that stops it, which then
    // finds it gone and aborts the process. With poll() the call only tells
    // the threads, which leave the socket out of their next poll.
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL | MHD_ALLOW_SUSPEND_RESUME |
                     MHD_USE_ERROR_LOG;
    if (slot->tls) flags |= MHD_USE_TLS;
    ListenerDaemon* cls = slot.get();
    std::vector<MHD_OptionItem> options{
        {MHD_OPTION_EXTERNAL_LOGGER, reinterpret_cast<intptr_t>(onLibraryMessage), &server},
        {MHD_OPTION_LISTEN_SOCKET, listener.fd, nullptr},
        {MHD_OPTION_THREAD_POOL_SIZE, server.settings.threadsPerListener, nullptr},
        {MHD_OPTION_CONNECTION_LIMIT, server.settings.connectionLimit, nullptr},
        // The deadline keeper times every phase of a connection; the
        // library's own timeout, which any byte resets, would be a second.
        {MHD_OPTION_CONNECTION_TIMEOUT, 0, nullptr},
        {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(onCompleted), cls},
        {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(onConnection), cls},
        {MHD_OPTION_URI_LOG_CALLBACK, reinterpret_cast<intptr_t>(onRequestLine), cls},
    };
    // One address may not take a TCP listener's every connection. The Unix
    // socket has a daemon and a limit of its own, apart from TCP's.
    if (listener.tcp)
      options.push_back({MHD_OPTION_PER_IP_CONNECTION_LIMIT, server.settings.connectionsPerAddress, nullptr});
    if (slot->tls) {
      options.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0,
                         const_cast<char*>(server.settings.tlsCertificate.c_str())});
      options.push_back(
          {MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(server.settings.tlsKey.c_str())});
      options.push_back({MHD_OPTION_HTTPS_PRIORITIES, 0, const_cast<char*>(kTlsPriorities)});
    }
    options.push_back({MHD_OPTION_END, 0, nullptr});
    slot->daemon = MHD_start_daemon(flags, 0, nullptr, nullptr, onRequest, cls,
                                    MHD_OPTION_ARRAY, options.data(), MHD_OPTION_END);
    if (slot->daemon == nullptr) {
      error = "cannot start the HTTP server on " + listener.name;
      return false;
    }
    server.daemons.push_back(std::move(slot));
  }
  return true;
}

uint64_t descriptorsNeeded(const HttpSettings& settings, size_t listeners) {
  // Per daemon: its listening socket, and for each pool thread the ends of
  // its inter-thread channel (two when it is a pipe).
  const uint64_t perDaemon = 1 + 2 * uint64_t{settings.threadsPerListener};
  // The deadline keeper's epoll and eventfd descriptors and its lingering
  // connections.
  const uint64_t lingering = 2 + LingerSettings{}.maxConnections;
  return listeners * (settings.connectionLimit + perDaemon) + lingering;
}

void quiesceHttp(HttpServer& server) {
  // libmicrohttpd gives the listening socket back here instead of closing it, so closing it is
  // left to closeListener.
  for (auto& slot : server.daemons) MHD_quiesce_daemon(slot->daemon);
}

void stopHttp(HttpServer& server) {
  // No request may stay suspended past here: the batcher has answered all.
  takeResumes(server);
  for (auto& slot : server.daemons) MHD_stop_daemon(slot->daemon);
  server.daemons.clear();
  server.keeper.reset();
  secureWipe(server.settings.tlsKey.data(), server.settings.tlsKey.size());
  server.settings.tlsKey.clear();
}

}  // namespace quorvin::service
