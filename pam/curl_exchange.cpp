#include "pam/curl_exchange.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <cstring>

namespace quorvin::pam {
namespace {

// The libcurl of the package's dependency (libcurl4).
constexpr char kCurlLibrary[] = "libcurl.so.4";

// The libcurl functions the exchange uses, looked up in the loaded library.
struct CurlApi {
  decltype(&curl_global_init) globalInit = nullptr;
  decltype(&curl_global_cleanup) globalCleanup = nullptr;
  decltype(&curl_easy_init) easyInit = nullptr;
  decltype(&curl_easy_cleanup) easyCleanup = nullptr;
  decltype(&curl_easy_setopt) setopt = nullptr;
  decltype(&curl_easy_perform) perform = nullptr;
  decltype(&curl_easy_getinfo) getinfo = nullptr;
  decltype(&curl_easy_strerror) strerror = nullptr;
  decltype(&curl_slist_append) slistAppend = nullptr;
  decltype(&curl_slist_free_all) slistFreeAll = nullptr;
};

// The loaded library. It is opened with RTLD_NODELETE: the TLS library
// behind libcurl registers handlers at exit that must not outlive its code,
// so once loaded into a daemon it stays, and closing only drops our count.
struct CurlLibrary {
  CurlLibrary() : handle(dlopen(kCurlLibrary, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE)) {}
  ~CurlLibrary() {
    if (handle != nullptr) dlclose(handle);
  }
  CurlLibrary(const CurlLibrary&) = delete;
  CurlLibrary& operator=(const CurlLibrary&) = delete;

  template <typename Function>
  bool find(Function& function, const char* name) {
    function = reinterpret_cast<Function>(dlsym(handle, name));
    return function != nullptr;
  }
  bool load(CurlApi& api) {
    return handle != nullptr && find(api.globalInit, "curl_global_init") &&
           find(api.globalCleanup, "curl_global_cleanup") && find(api.easyInit, "curl_easy_init") &&
           find(api.easyCleanup, "curl_easy_cleanup") && find(api.setopt, "curl_easy_setopt") &&
           find(api.perform, "curl_easy_perform") && find(api.getinfo, "curl_easy_getinfo") &&
           find(api.strerror, "curl_easy_strerror") && find(api.slistAppend, "curl_slist_append") &&
           find(api.slistFreeAll, "curl_slist_free_all");
  }
  void* handle;
};

// libcurl's process-wide state, taken and released around each call so that
// nothing is left behind when PAM unloads the module. Safe from several
// threads with the libcurl this module is built for (7.84 and later).
struct CurlGlobal {
  explicit CurlGlobal(const CurlApi& curl) : api(curl), ok(curl.globalInit(CURL_GLOBAL_DEFAULT) == CURLE_OK) {}
  ~CurlGlobal() {
    if (ok) api.globalCleanup();
  }
  CurlGlobal(const CurlGlobal&) = delete;
  CurlGlobal& operator=(const CurlGlobal&) = delete;
  const CurlApi& api;
  bool ok;
};

struct EasyHandle {
  explicit EasyHandle(const CurlApi& curl) : api(curl), handle(curl.easyInit()) {}
  ~EasyHandle() {
    if (handle != nullptr) api.easyCleanup(handle);
  }
  EasyHandle(const EasyHandle&) = delete;
  EasyHandle& operator=(const EasyHandle&) = delete;
  const CurlApi& api;
  CURL* handle;
};

// Request headers; the list's copies of the secret are wiped before curl
// frees them.
struct HeaderList {
  explicit HeaderList(const CurlApi& curl) : api(curl) {}
  ~HeaderList() {
    for (curl_slist* item = list; item != nullptr; item = item->next)
      wipeMemory(item->data, strlen(item->data));
    api.slistFreeAll(list);
  }
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  bool add(const char* header) {
    curl_slist* grown = api.slistAppend(list, header);
    if (grown == nullptr) return false;
    list = grown;
    return true;
  }
  const CurlApi& api;
  curl_slist* list = nullptr;
};

struct AnswerBuffer {
  std::string text;
  bool overflowed = false;
};

size_t collectAnswer(char* data, size_t size, size_t count, void* user) {
  auto* answer = static_cast<AnswerBuffer*>(user);
  const size_t bytes = size * count;
  if (answer->text.size() + bytes > kMaxAnswerBody) {
    answer->overflowed = true;
    return 0;  // makes curl stop with a write error
  }
  answer->text.append(data, bytes);
  return bytes;
}

HttpReply failed(std::string problem, Verdict failure = Verdict::kModuleError) {
  HttpReply reply;
  reply.problem = std::move(problem);
  reply.failure = failure;
  return reply;
}

}  // namespace

HttpReply exchangeOverHttps(const ServiceEndpoint& endpoint, const std::string& caFile,
                            const RequestBody& body, const char* authorization, long timeoutMs) {
  CurlLibrary library;
  CurlApi api;
  if (!library.load(api))
    return failed(std::string("an https:// address needs libcurl (") + kCurlLibrary + "), which does not load");
  const CurlGlobal global(api);
  if (!global.ok) return failed("libcurl does not start");
  const EasyHandle easy(api);
  if (easy.handle == nullptr) return failed("libcurl does not start");
  CURL* const curl = easy.handle;

  HeaderList headers(api);
  if (!headers.add("Content-Type: application/json") || !headers.add("Accept: application/json") ||
      !headers.add("Expect:") || (authorization[0] != '\0' && !headers.add(authorization)))
    return failed("out of memory for the request headers");

  AnswerBuffer answer;
  const auto set = [&](CURLoption option, auto value) { return api.setopt(curl, option, value) == CURLE_OK; };
  bool ok = set(CURLOPT_URL, endpoint.verifyUrl.c_str());
  if (!caFile.empty()) ok = ok && set(CURLOPT_CAINFO, caFile.c_str());
  ok = ok &&
       // Timeouts without SIGALRM: the module runs inside someone else's
       // process and never touches its signals.
       set(CURLOPT_NOSIGNAL, 1L) && set(CURLOPT_TIMEOUT_MS, timeoutMs) &&
       set(CURLOPT_CONNECTTIMEOUT_MS, timeoutMs) && set(CURLOPT_PROTOCOLS_STR, "https") &&
       // No proxy from the daemon's environment, no redirect, no netrc: the
       // passcode goes to the configured address or nowhere.
       set(CURLOPT_PROXY, "") && set(CURLOPT_FOLLOWLOCATION, 0L) &&
       set(CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED)) && set(CURLOPT_SSL_VERIFYPEER, 1L) &&
       set(CURLOPT_SSL_VERIFYHOST, 2L) && set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)) &&
       set(CURLOPT_USERAGENT, "pam_quorvin") && set(CURLOPT_HTTPHEADER, headers.list) && set(CURLOPT_POST, 1L) &&
       set(CURLOPT_POSTFIELDS, body.text) && set(CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size)) &&
       set(CURLOPT_WRITEFUNCTION, collectAnswer) && set(CURLOPT_WRITEDATA, &answer);
  if (!ok) return failed("libcurl does not take the request settings");

  const CURLcode code = api.perform(curl);
  if (answer.overflowed)
    return failed("the service's answer is larger than " + std::to_string(kMaxAnswerBody) + " bytes",
                  Verdict::kFailed);
  if (code == CURLE_WEIRD_SERVER_REPLY)
    return failed(std::string("the service's answer is not HTTP: ") + api.strerror(code), Verdict::kFailed);
  // Whatever else stopped the exchange (no connection, no answer in time, a
  // certificate that is not the service's) left the service out of reach.
  if (code != CURLE_OK)
    return failed(std::string("the service cannot be reached: ") + api.strerror(code), Verdict::kUnavailable);
  HttpReply reply;
  api.getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  reply.body = std::move(answer.text);
  return reply;
}

}  // namespace quorvin::pam
