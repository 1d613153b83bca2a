// Reading a file that holds a secret (the record key, a client secret): the
// one rule set for what makes such a file private, shared by the library and
// the programs around it. It calls the C library only.
#pragma once

#include <cstddef>

namespace quorvin {

enum class PrivateFileStatus {
  kRead,
  kMissing,     // no file at the path (or an empty path)
  kSymlink,     // the path names a symbolic link, which is not followed
  kNotRegular,  // a directory, device, pipe or socket
  kNotPrivate,  // group may write it, or others may read, write or run it
  kWrongOwner,  // owned by neither the effective user nor root
  kFolderOpen,  // the folder holding it is writable by others
  kTooLarge,    // longer than the caller's buffer
  kUnreadable   // it exists but could not be opened or read
};

// readPrivateFile reads the whole file at |path| into |buffer| (|capacity|
// bytes) and writes its size to |length|, once the file has passed the rules
// above. The file is opened without following a symbolic link and checked on
// the open descriptor, its folder likewise, so a swap between check and read
// changes nothing. On failure |length| is 0; whatever reached |buffer| is
// wiped.
PrivateFileStatus readPrivateFile(const char* path, char* buffer, std::size_t capacity,
                                  std::size_t& length);

// privateFileStatusText says what |status| means, for an operator: "does not
// exist", "is a symbolic link"... It follows the file's name in a message.
const char* privateFileStatusText(PrivateFileStatus status);

}  // namespace quorvin
