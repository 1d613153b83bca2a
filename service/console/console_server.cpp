#include "service/console/console_server.h"

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "service/api_contract.h"
#include "service/request_log.h"
#include "settings/program_clock.h"
#include "src/primitives/secure.h"
#include "store/token_id.h"

namespace quorvin::service::console {
namespace {

// The verification listeners' TLS priorities: TLS 1.3 and 1.2, forward
// secrecy, AEAD ciphers only.
constexpr char kTlsPriorities[] =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2:-CIPHER-ALL:+AES-256-GCM:+AES-128-GCM:"
    "+CHACHA20-POLY1305:-MAC-ALL:+AEAD:-KX-ALL:+ECDHE-ECDSA:+ECDHE-RSA:-SIGN-RSA-SHA1:"
    "-SIGN-ECDSA-SHA1:-SIGN-DSA-SHA1:%SERVER_PRECEDENCE";

// The largest page or asset served; the built console is far smaller.
constexpr std::size_t kLargestFile = 4 * 1024 * 1024;
constexpr unsigned kThreads = 4;

struct Exchange {
  std::string body;
  bool tooLarge = false;
};

struct Reply {
  int status = 200;
  std::string body;
  std::string contentType = kJsonContentType;
  std::vector<std::string> setCookies;
  bool api = true;
  bool immutable = false;  // a built asset, named by its content's hash
  bool wipe = false;       // the body holds a one-time secret
};

std::string header(MHD_Connection* connection, enum MHD_ValueKind kind, const char* name) {
  const char* value = MHD_lookup_connection_value(connection, kind, name);
  return value != nullptr ? std::string(value) : std::string();
}

std::string peerOf(const ConsoleServer& server, MHD_Connection* connection) {
  if (!server.listener->tcp) return "unix";
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (info == nullptr || info->client_addr == nullptr) return "-";
  return addressText(info->client_addr);
}

MHD_Result collectQuery(void* cls, enum MHD_ValueKind, const char* key, const char* value) {
  auto* query = static_cast<std::map<std::string, std::string>*>(cls);
  if (key != nullptr && (std::strcmp(key, "q") == 0 || std::strcmp(key, "after") == 0 ||
                         std::strcmp(key, "limit") == 0))
    (*query)[key] = value != nullptr ? value : "";
  return MHD_YES;
}

const char* contentTypeOf(const std::string& name) {
  static const std::pair<const char*, const char*> types[] = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".svg", "image/svg+xml"},
      {".png", "image/png"},                 {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},              {".json", "application/json"},
  };
  for (const auto& [ending, type] : types) {
    const std::size_t size = std::strlen(ending);
    if (name.size() > size && name.compare(name.size() - size, size, ending) == 0) return type;
  }
  return nullptr;
}

// An asset's name: letters, digits, '.', '_', '-', not starting with a dot,
// so no path leaves the folder.
bool isAssetName(std::string_view name) {
  if (name.empty() || name.size() > 128 || name.front() == '.') return false;
  for (const char c : name)
    if (!isTokenIdLetterOrDigit(c) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

bool readFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  out = text.str();
  return out.size() <= kLargestFile;
}

void servePage(const ConsoleServer& server, const std::string& method, const std::string& url,
               Reply& reply) {
  reply.api = false;
  if (method != "GET" && method != "HEAD") {
    reply.status = 405;
    reply.body = errorBody("method not allowed here");
    return;
  }
  std::string file;
  if (url == "/" || url == "/console" || url == "/console/") {
    file = "index.html";
  } else if (url.rfind("/console/assets/", 0) == 0 && isAssetName(url.substr(16))) {
    file = "assets/" + url.substr(16);
    reply.immutable = true;
  }
  const char* type = file.empty() ? nullptr : contentTypeOf(file);
  if (type == nullptr || !readFile(server.filesDir + "/" + file, reply.body)) {
    reply.status = 404;
    reply.body = errorBody("no such page");
    reply.immutable = false;
    return;
  }
  reply.contentType = type;
}

MHD_Result send(MHD_Connection* connection, const Reply& reply) {
  MHD_Response* response = MHD_create_response_from_buffer(
      reply.body.size(), const_cast<char*>(reply.body.data()), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, reply.contentType.c_str());
  MHD_add_response_header(response, "Content-Security-Policy", kContentSecurityPolicy);
  MHD_add_response_header(response, "X-Frame-Options", "DENY");
  MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
  MHD_add_response_header(response, "Referrer-Policy", "no-referrer");
  MHD_add_response_header(response, "Cross-Origin-Opener-Policy", "same-origin");
  MHD_add_response_header(response, "Cross-Origin-Resource-Policy", "same-origin");
  MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL,
                          reply.immutable ? "public, max-age=31536000, immutable" : "no-store");
  for (const std::string& cookie : reply.setCookies)
    MHD_add_response_header(response, MHD_HTTP_HEADER_SET_COOKIE, cookie.c_str());
  if (reply.status == 413) MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
  const MHD_Result queued =
      MHD_queue_response(connection, static_cast<unsigned>(reply.status), response);
  MHD_destroy_response(response);
  return queued;
}

WatchedConnection* watchedOf(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  return info != nullptr ? static_cast<WatchedConnection*>(info->socket_context) : nullptr;
}

MHD_Result onRequest(void* cls, MHD_Connection* connection, const char* url, const char* method,
                     const char*, const char* upload, size_t* uploadSize, void** state) {
  auto& server = *static_cast<ConsoleServer*>(cls);
  auto* exchange = static_cast<Exchange*>(*state);
  if (exchange == nullptr) {
    exchange = new Exchange;
    *state = exchange;
    const std::string announced = header(connection, MHD_HEADER_KIND, "Content-Length");
    std::size_t length = 0;
    const auto [end, failed] =
        std::from_chars(announced.data(), announced.data() + announced.size(), length);
    if (!announced.empty() && (failed != std::errc() || length > kMaxBodyBytes))
      exchange->tooLarge = true;
    return MHD_YES;
  }
  if (*uploadSize != 0) {
    if (!exchange->tooLarge && exchange->body.size() + *uploadSize <= kMaxBodyBytes) {
      exchange->body.append(upload, *uploadSize);
    } else {
      exchange->tooLarge = true;
      secureWipe(exchange->body.data(), exchange->body.size());
      exchange->body.clear();
    }
    *uploadSize = 0;
    return MHD_YES;
  }
  if (server.watch != nullptr)
    server.watch->enter(watchedOf(connection), ConnectionPhase::kSending);
  const std::string path = url != nullptr ? url : "";
  const std::string verb = method != nullptr ? method : "";
  const auto start = std::chrono::steady_clock::now();
  Reply reply;
  const bool api = path.rfind("/console/api/", 0) == 0;
  if (exchange->tooLarge) {
    reply.status = 413;
    reply.body = errorBody("the body is larger than " + std::to_string(kMaxBodyBytes) + " bytes");
  } else if (api) {
    ConsoleRequest request;
    request.method = verb;
    request.path = path;
    MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, collectQuery, &request.query);
    request.cookie = header(connection, MHD_COOKIE_KIND, cookieName(server.context.secureCookie));
    request.csrf = header(connection, MHD_HEADER_KIND, "X-CSRF-Token");
    request.contentType = header(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_TYPE);
    request.fetchSite = header(connection, MHD_HEADER_KIND, "Sec-Fetch-Site");
    request.body = std::move(exchange->body);
    request.peer = peerOf(server, connection);
    ConsoleAnswer answer;
    handleConsoleApi(server.context, request, answer);
    secureWipe(request.body.data(), request.body.size());
    reply.status = answer.status;
    reply.body = std::move(answer.body);
    reply.setCookies = std::move(answer.setCookies);
    reply.wipe = answer.wipe;
  } else {
    servePage(server, verb, path, reply);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const std::string none;
  writeLogLine(formatLogLine(RequestLogEntry{static_cast<int64_t>(std::time(nullptr)),
                                             peerOf(server, connection),
                                             verb == "GET" ? "GET" : verb == "POST" ? "POST"
                                                 : verb == "DELETE" ? "DELETE" : "-",
                                             api ? "/console/api" : "/console", &none,
                                             reply.status, "-", seconds}));
  const MHD_Result sent = send(connection, reply);
  // libmicrohttpd sends its own copy of the body (MHD_RESPMEM_MUST_COPY).
  if (reply.wipe) secureWipe(reply.body.data(), reply.body.size());
  return sent;
}

void onCompleted(void* cls, MHD_Connection* connection, void** state,
                 MHD_RequestTerminationCode) {
  // Answered: the connection waits for its next request under the idle
  // deadline.
  auto& server = *static_cast<ConsoleServer*>(cls);
  if (server.watch != nullptr) server.watch->enter(watchedOf(connection), ConnectionPhase::kIdle);
  auto* exchange = static_cast<Exchange*>(*state);
  if (exchange == nullptr) return;
  secureWipe(exchange->body.data(), exchange->body.size());
  delete exchange;
  *state = nullptr;
}

void onConnection(void* cls, MHD_Connection* connection, void** socketContext,
                  MHD_ConnectionNotificationCode code) {
  auto& server = *static_cast<ConsoleServer*>(cls);
  if (server.watch == nullptr) return;
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    *socketContext = info != nullptr ? server.watch->opened(info->connect_fd) : nullptr;
  } else {
    server.watch->closed(static_cast<WatchedConnection*>(*socketContext));
    *socketContext = nullptr;
  }
}

void* onRequestLine(void* cls, const char*, MHD_Connection* connection) {
  auto& server = *static_cast<ConsoleServer*>(cls);
  if (server.watch != nullptr)
    server.watch->enter(watchedOf(connection), ConnectionPhase::kReceiving);
  return nullptr;
}

}  // namespace

ConsoleServer::~ConsoleServer() { stopConsole(*this); }

int64_t monotonicSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

SessionLimits consoleLimits() {
  SessionLimits limits;
  if (!settings::testingClockBuilt()) return limits;
  if (const char* idle = std::getenv("QUORVIN_TESTING_CONSOLE_IDLE"); idle != nullptr) {
    char* end = nullptr;
    const long long seconds = std::strtoll(idle, &end, 10);
    if (end != idle && *end == '\0' && seconds > 0 && seconds < limits.idle) limits.idle = seconds;
  }
  return limits;
}

bool startConsole(ConsoleServer& server, Listener& listener, std::string& error) {
  server.listener = &listener;
  // A keeper of its own, as the verification listeners have theirs: the
  // console has no store jobs to expire.
  server.watch = std::make_unique<DeadlineKeeper>(
      server.deadlines, LingerSettings{}, server.connectionsCut,
      [](std::chrono::steady_clock::time_point) {});
  if (!server.watch->running()) {
    error = "cannot start the console's deadline keeper";
    return false;
  }
  const bool tls = listener.tcp && server.tlsCertificate != nullptr && server.tlsKey != nullptr &&
                   !server.tlsCertificate->empty() && !server.tlsKey->empty();
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL | MHD_USE_ERROR_LOG;
  if (tls) flags |= MHD_USE_TLS;
  void* cls = &server;
  std::vector<MHD_OptionItem> options{
      {MHD_OPTION_LISTEN_SOCKET, listener.fd, nullptr},
      {MHD_OPTION_THREAD_POOL_SIZE, kThreads, nullptr},
      {MHD_OPTION_CONNECTION_LIMIT, server.connectionLimit, nullptr},
      // The keeper cuts idle connections; libmicrohttpd's own timeout stays off.
      {MHD_OPTION_CONNECTION_TIMEOUT, 0, nullptr},
      {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(onCompleted), cls},
      {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(onConnection), cls},
      {MHD_OPTION_URI_LOG_CALLBACK, reinterpret_cast<intptr_t>(onRequestLine), cls},
  };
  if (listener.tcp)
    options.push_back({MHD_OPTION_PER_IP_CONNECTION_LIMIT, server.connectionsPerAddress, nullptr});
  if (tls) {
    options.push_back(
        {MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(server.tlsCertificate->c_str())});
    options.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(server.tlsKey->c_str())});
    options.push_back({MHD_OPTION_HTTPS_PRIORITIES, 0, const_cast<char*>(kTlsPriorities)});
  }
  options.push_back({MHD_OPTION_END, 0, nullptr});
  server.daemon = MHD_start_daemon(flags, 0, nullptr, nullptr, onRequest, cls, MHD_OPTION_ARRAY,
                                   options.data(), MHD_OPTION_END);
  if (server.daemon == nullptr) {
    error = "cannot start the console's HTTP daemon on " + listener.name;
    return false;
  }
  return true;
}

void stopConsole(ConsoleServer& server) {
  if (server.daemon != nullptr) MHD_stop_daemon(server.daemon);
  server.daemon = nullptr;
  server.watch.reset();
}

}  // namespace quorvin::service::console
