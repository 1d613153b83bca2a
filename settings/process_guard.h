// What a program that holds secrets (the tool, the service) does for itself at
// start. The library never does this to its host: the host decides.
#pragma once

#include <string>

namespace quorvin::settings {

// guardProcess turns core dumps off for the calling process (a zero core size
// limit, and not dumpable, which also keeps other processes of the same user
// from attaching to it or reading its memory), so that a crash or a signal
// never writes the record key, a seed or a passcode to disk. Children
// inherit the limit. On failure |error| says which step failed.
bool guardProcess(std::string& error);

}  // namespace quorvin::settings
