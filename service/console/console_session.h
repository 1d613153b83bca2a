// The console's sessions: made by a login, ended by a logout, after
// kIdleSeconds without a request or kLifetimeSeconds in all, whichever comes
// first. Kept in this process only (a restart ends them all): the browser
// holds a random session id in an HttpOnly cookie, the table only its
// SHA-256, so nothing here reads back as a cookie. Each session has a CSRF
// token of its own that every change must carry.
//
// A session names its account, not its role: the role is read from the
// store at every request, so a role changed or an account removed takes
// effect at once.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace quorvin::service::console {

inline constexpr int64_t kIdleSeconds = 15 * 60;
inline constexpr int64_t kLifetimeSeconds = 8 * 60 * 60;
// More sessions than this at once are refused: a login beyond it ends the
// oldest-idle session first.
inline constexpr std::size_t kMostSessions = 4096;

struct SessionLimits {
  int64_t idle = kIdleSeconds;
  int64_t lifetime = kLifetimeSeconds;
};

struct Session {
  std::string account;
  std::string csrf;  // sent back in X-CSRF-Token with every change
  int64_t created = 0;
  int64_t lastSeen = 0;
};

// A new session's cookie value and its CSRF token, 64 hexadecimal digits
// each from the system's random source.
struct NewSession {
  std::string id;
  std::string csrf;
};

class SessionTable {
 public:
  explicit SessionTable(SessionLimits limits = {}) : limits_(limits) {}

  // open starts a session for |account| at |now| (seconds of a clock that
  // only moves forward); false when no random id was to be had.
  bool open(const std::string& account, int64_t now, NewSession& made);
  // find gives the live session of cookie value |id| at |now| and counts
  // this request as its last; a session past its limits is ended.
  std::optional<Session> find(const std::string& id, int64_t now);
  // close ends the session of |id|, if any.
  void close(const std::string& id);
  // closeAccount ends every session of |account| (it was removed).
  void closeAccount(const std::string& account);

 private:
  bool expired(const Session& session, int64_t now) const;

  const SessionLimits limits_;
  std::mutex mutex_;
  std::unordered_map<std::string, Session> sessions_;  // by the id's SHA-256
};

// sameSecret compares two texts in time that depends on their lengths only.
bool sameSecret(const std::string& a, const std::string& b);

}  // namespace quorvin::service::console
