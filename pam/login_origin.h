// Where a login came from, as the application told PAM: sent to the service
// with the passcode so that the operator's event log shows it. The module
// only passes it on; nothing here takes part in the decision.
#pragma once

#include <security/pam_modules.h>

#include <cstddef>
#include <string>

namespace quorvin::pam {

// Each field is cut to this many bytes before it is sent: the service keeps
// no more (store/origin.h), and a host name is at most 253 characters.
inline constexpr std::size_t kMaxOriginBytes = 128;

struct LoginOrigin {
  std::string service;  // PAM_SERVICE: the application's service name (sshd, login, ...)
  std::string rhost;    // PAM_RHOST: the remote host, as the application names it
  std::string tty;      // PAM_TTY: the terminal, or what the application puts there
};

// originField copies an item's text, cut to kMaxOriginBytes without
// splitting a UTF-8 sequence; "" for null. Any other byte goes as it is:
// the JSON encoding replaces what is not UTF-8, and the service escapes
// control characters before it stores them.
std::string originField(const char* item);

// readLoginOrigin reads PAM_SERVICE, PAM_RHOST and PAM_TTY from |pamh|;
// an item that is not set is empty.
LoginOrigin readLoginOrigin(pam_handle_t* pamh);

}  // namespace quorvin::pam
