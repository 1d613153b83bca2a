// serve, in the service program: the verification service, run by the tool's
// own command line so that it reads the store and the record key exactly as
// every other command does.
#include <iterator>

#include "settings/environment.h"
#include "tools/cli/context.h"
#include "service/serve.h"

namespace quorvin::tool {

int runServeHere(ToolContext& context, const Arguments& args) {
  service::ServeOptions options;
  options.listen = args.all("listen");
  if (const std::string* file = args.value("client-secret-file")) options.clientSecretFile = *file;
  if (const std::string* file = args.value("tls-cert")) options.tlsCertFile = *file;
  if (const std::string* file = args.value("tls-key")) options.tlsKeyFile = *file;
  if (const std::string* text = args.value("store-connections")) {
    int64_t connections = 0;
    if (!parseInteger(*text, 1, 64, connections))
      return fail(context, "--store-connections wants a number from 1 to 64");
    options.storeConnections = static_cast<int>(connections);
  }
  const struct {
    const char* name;
    int64_t least, most;
    const char* rule;
  } limits[] = {
      {"max-connections", 1, 65536, "--max-connections wants a number from 1 to 65536"},
      {"connections-per-address", 1, 65536, "--connections-per-address wants a number from 1 to 65536"},
      {"request-timeout", 1, 300, "--request-timeout wants a number of seconds from 1 to 300"},
      {"answer-within", 5, 300, "--answer-within wants a number of seconds from 5 to 300"},
      {"pin-hash-threads", 1, 64, "--pin-hash-threads wants a number from 1 to 64"},
      {"pin-hash-queue", 1, 65536, "--pin-hash-queue wants a number from 1 to 65536"},
      {"day-searches", 0, 1000000, "--day-searches wants a number from 0 to 1000000"},
      {"hotp-look-ahead", 0, store::kLongestHotpLookAhead,
       "--hotp-look-ahead wants a number from 0 to 100"},
  };
  int64_t values[std::size(limits)] = {options.maxConnections, options.connectionsPerAddress,
                                       options.requestTimeoutSeconds, options.answerWithinSeconds,
                                       options.pinHashThreads, options.pinHashQueue,
                                       options.daySearches, options.hotpLookAhead};
  for (size_t i = 0; i < std::size(limits); ++i)
    if (const std::string* text = args.value(limits[i].name);
        text != nullptr && !parseInteger(*text, limits[i].least, limits[i].most, values[i]))
      return fail(context, limits[i].rule);
  options.maxConnections = static_cast<unsigned>(values[0]);
  options.connectionsPerAddress = static_cast<unsigned>(values[1]);
  options.requestTimeoutSeconds = static_cast<int>(values[2]);
  options.answerWithinSeconds = static_cast<int>(values[3]);
  options.pinHashThreads = static_cast<int>(values[4]);
  options.pinHashQueue = static_cast<int>(values[5]);
  options.daySearches = static_cast<int>(values[6]);
  options.hotpLookAhead = static_cast<int>(values[7]);
  options.requirePin = args.has("require-pin");
  if (const std::string* where = args.value("console-listen")) options.consoleListen = *where;
  if (const std::string* dir = args.value("console-files")) options.consoleFiles = *dir;
  if (const std::string* url = args.value("app-url")) {
    options.softTokenUrl = *url;
  } else if (const char* set = settingValue(Setting::kSoftTokenUrl); set != nullptr) {
    options.softTokenUrl = set;
  }
  options.transactionPooler = args.has("transaction-pooler");
  options.storeLocation = context.storeLocation;
  options.keyFile = context.keyFile;
  options.previousKeyFile = context.previousKeyFile;
  std::fflush(context.out);
  return service::runServe(options);
}

}  // namespace quorvin::tool
