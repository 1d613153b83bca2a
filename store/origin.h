// Where an attempt came from, as each event records it for the operator:
// which front end passed it on and what that front end said of the client.
// Everything here but the HTTP peer is told by the client or by the device
// in between (a NAS, a PAM application), so it is text to read, never
// something a verification depends on.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvin::store {

// The longest text an origin field keeps, in bytes once escaped: a RADIUS
// attribute holds at most 253 bytes, a host name 253 characters; an
// operator reading a log line wants far less.
inline constexpr std::size_t kOriginTextBytes = 128;

struct Origin {
  std::string frontEnd;  // "http", "radius", "pam", "tool"; empty in events before origins
  std::string peer;      // the HTTP client: ADDRESS:PORT, or "unix" for the local socket
  std::string nas;       // RADIUS: NAS-IP-Address, else NAS-Identifier
  std::string station;   // RADIUS: Calling-Station-Id
  std::string service;   // PAM: the service name of the application (sshd, login, ...)
  std::string rhost;     // PAM: PAM_RHOST, the remote host the application names
  std::string tty;       // PAM: PAM_TTY
};

// originText gives |value| as an origin field stores it: printable UTF-8 as
// it stands (quotes included, as every reader escapes them for its own
// output); control characters (C0, DEL, C1), format characters (Cf), bidi
// controls, default-ignorable code points and line and paragraph
// separators, as Unicode's data names them (origin_escapes.h), bytes that
// are not UTF-8 and the backslash itself as \xNN escapes (\\ for the
// backslash), so the stored text is
// valid UTF-8 and one line and reads back unambiguously; cut to at most
// kOriginTextBytes at a character boundary, ending in "..." when cut.
std::string originText(std::string_view value);

// sanitisedOrigin applies originText to every field of |origin|.
Origin sanitisedOrigin(const Origin& origin);

}  // namespace quorvin::store
