// quorvin serve: the verification service's coordinator. Loads the key and
// secrets, opens the listeners, starts the batcher and the HTTP layer, tells
// systemd it is ready, then waits for signals: SIGHUP reloads the record key
// ring and the client secret, SIGTERM (or SIGINT) drains and stops.
#pragma once

#include <string>
#include <vector>

namespace quorvin::service {

struct ServeOptions {
  std::vector<std::string> listen;  // --listen, repeatable
  std::string clientSecretFile;     // --client-secret-file
  std::string tlsCertFile;          // --tls-cert
  std::string tlsKeyFile;           // --tls-key
  std::string storeLocation;        // --store / QUORVIN_STORE
  std::string keyFile;              // --key-file; empty for the record key setting
  std::string previousKeyFile;      // --previous-key-file; empty for its setting
  int storeConnections = 0;         // --store-connections; 0: 1 on SQLite, 4 on PostgreSQL
  unsigned maxConnections = 1024;        // --max-connections, per listener
  unsigned connectionsPerAddress = 64;   // --connections-per-address, per TCP listener
  int requestTimeoutSeconds = 10;        // --request-timeout: a whole request, then its answer
  int answerWithinSeconds = 5;           // --answer-within: a verification's answer, store waits included
  bool requirePin = false;               // --require-pin (or QUORVIN_REQUIRE_PIN=yes)
  int pinHashThreads = 2;                // --pin-hash-threads: threads hashing PINs
  int pinHashQueue = 64;                 // --pin-hash-queue: logins waiting for one
  int daySearches = 500;                 // --day-searches: a second's budget of them
  // --hotp-look-ahead: counters an HOTP login takes past the next; -1:
  // QUORVIN_HOTP_LOOK_AHEAD, else 10 (store/token_kind.h).
  int hotpLookAhead = -1;
  std::string consoleListen;             // --console-listen; empty: no console
  std::string consoleFiles;              // --console-files; empty: the installed pages
  // --app-url, else QUORVIN_SOFT_TOKEN_URL: where the console's enrolment
  // links point; empty: the console enrols nothing.
  std::string softTokenUrl;
  // --transaction-pooler: the PostgreSQL store is reached through a pooler
  // in transaction mode, so statements go unnamed rather than prepared.
  bool transactionPooler = false;
};

// How long a stopping service waits for its requests to be answered.
inline constexpr int kDrainSeconds = 10;

// runServe runs the service until it is told to stop. Returns the exit
// status: 0 after a clean stop, 2 when it could not start; start-up errors
// go to standard error as one line each.
int runServe(const ServeOptions& options);

}  // namespace quorvin::service
