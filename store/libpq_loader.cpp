#include "store/libpq_loader.h"

#include <dlfcn.h>

#include <mutex>

namespace quorvin::store {
namespace {

// The soname of Debian's libpq5, the one the headers were built against.
constexpr char kLibpqSoname[] = "libpq.so.5";

struct Loaded {
  Libpq functions{};
  std::string error;  // empty once loaded
};

template <typename Function>
bool bind(void* handle, const char* name, Function& out) {
  out = reinterpret_cast<Function>(dlsym(handle, name));
  return out != nullptr;
}

Loaded load() {
  Loaded loaded;
  // Never unloaded: connections and results may live until the process ends.
  void* handle = dlopen(kLibpqSoname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    loaded.error = std::string("the PostgreSQL client library ") + kLibpqSoname +
                   " cannot be loaded (Debian package libpq5)";
    return loaded;
  }
  Libpq& f = loaded.functions;
  const bool all =
      bind(handle, "PQconnectdb", f.connectdb) &&
      bind(handle, "PQconnectdbParams", f.connectdbParams) && bind(handle, "PQstatus", f.status) &&
      bind(handle, "PQtransactionStatus", f.transactionStatus) &&
      bind(handle, "PQerrorMessage", f.errorMessage) && bind(handle, "PQfinish", f.finish) &&
      bind(handle, "PQsetNoticeProcessor", f.setNoticeProcessor) &&
      bind(handle, "PQexecParams", f.execParams) &&
      bind(handle, "PQresultStatus", f.resultStatus) &&
      bind(handle, "PQresultErrorMessage", f.resultErrorMessage) &&
      bind(handle, "PQresultErrorField", f.resultErrorField) &&
      bind(handle, "PQcmdStatus", f.cmdStatus) && bind(handle, "PQntuples", f.ntuples) &&
      bind(handle, "PQnfields", f.nfields) && bind(handle, "PQgetisnull", f.getisnull) &&
      bind(handle, "PQgetvalue", f.getvalue) && bind(handle, "PQgetlength", f.getlength) &&
      bind(handle, "PQclear", f.clear) && bind(handle, "PQconninfoParse", f.conninfoParse) &&
      bind(handle, "PQconninfoFree", f.conninfoFree) && bind(handle, "PQfreemem", f.freemem) &&
      bind(handle, "PQenterPipelineMode", f.enterPipelineMode) &&
      bind(handle, "PQexitPipelineMode", f.exitPipelineMode) &&
      bind(handle, "PQpipelineSync", f.pipelineSync) &&
      bind(handle, "PQsendQueryParams", f.sendQueryParams) &&
      bind(handle, "PQsendPrepare", f.sendPrepare) &&
      bind(handle, "PQsendQueryPrepared", f.sendQueryPrepared) &&
      bind(handle, "PQgetResult", f.getResult) && bind(handle, "PQsocket", f.socket) &&
      bind(handle, "PQisBusy", f.isBusy) && bind(handle, "PQconsumeInput", f.consumeInput);
  if (!all) loaded.error = std::string(kLibpqSoname) + " lacks a function the store calls";
  return loaded;
}

}  // namespace

const Libpq* libpq(std::string& error) {
  // Loaded once for the process, by whichever thread opens a store first.
  static const Loaded loaded = load();
  if (!loaded.error.empty()) {
    error = loaded.error;
    return nullptr;
  }
  return &loaded.functions;
}

}  // namespace quorvin::store
