// The PostgreSQL client library, loaded when a PostgreSQL store is first
// opened rather than linked: libpq brings some twenty libraries (TLS,
// Kerberos, LDAP), and a tool run per login on an SQLite store should not
// load them. The declarations and types are libpq's own header's.
#pragma once

#include <libpq-fe.h>

#include <string>

namespace quorvin::store {

struct Libpq {
  decltype(&::PQconnectdb) connectdb;
  decltype(&::PQconnectdbParams) connectdbParams;
  decltype(&::PQstatus) status;
  decltype(&::PQtransactionStatus) transactionStatus;
  decltype(&::PQerrorMessage) errorMessage;
  decltype(&::PQfinish) finish;
  decltype(&::PQsetNoticeProcessor) setNoticeProcessor;
  decltype(&::PQexecParams) execParams;
  decltype(&::PQresultStatus) resultStatus;
  decltype(&::PQresultErrorMessage) resultErrorMessage;
  decltype(&::PQresultErrorField) resultErrorField;
  decltype(&::PQcmdStatus) cmdStatus;
  decltype(&::PQntuples) ntuples;
  decltype(&::PQnfields) nfields;
  decltype(&::PQgetisnull) getisnull;
  decltype(&::PQgetvalue) getvalue;
  decltype(&::PQgetlength) getlength;
  decltype(&::PQclear) clear;
  decltype(&::PQconninfoParse) conninfoParse;
  decltype(&::PQconninfoFree) conninfoFree;
  decltype(&::PQfreemem) freemem;
  // Pipeline mode (libpq 14 and later): a batch's statements go out
  // together and their results come back in order.
  decltype(&::PQenterPipelineMode) enterPipelineMode;
  decltype(&::PQexitPipelineMode) exitPipelineMode;
  decltype(&::PQpipelineSync) pipelineSync;
  decltype(&::PQsendQueryParams) sendQueryParams;
  decltype(&::PQsendPrepare) sendPrepare;
  decltype(&::PQsendQueryPrepared) sendQueryPrepared;
  decltype(&::PQgetResult) getResult;
  decltype(&::PQsocket) socket;
  decltype(&::PQisBusy) isBusy;
  decltype(&::PQconsumeInput) consumeInput;
};

// libpq gives libpq's functions, loading the library on the first call; null
// when it cannot be loaded, with |error| saying so.
const Libpq* libpq(std::string& error);

}  // namespace quorvin::store
