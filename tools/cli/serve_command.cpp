// serve, in the service program: the verification service, run by the tool's
// own command line so that it reads the store and the record key exactly as
// every other command does.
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
  options.storeLocation = context.storeLocation;
  options.keyFile = context.keyFile;
  options.previousKeyFile = context.previousKeyFile;
  std::fflush(context.out);
  return service::runServe(options);
}

}  // namespace quorvin::tool
