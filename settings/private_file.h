// Secrets that programs around the library read from files (the record key,
// the service's client secrets): one rule set for what makes such a file
// private, the library's own (primitives/private_file.h).
#pragma once

#include <cstddef>
#include <string>

namespace quorvin::settings {

// readPrivateFile reads the file at |path| into |content| once it has passed
// the private-file rules: a regular file, not a symbolic link, that its group
// cannot write and others cannot touch, owned by the effective user or root,
// in a folder others cannot write, at most |limit| bytes. On failure |content|
// is empty and |error| names the file and the reason ("PATH is not a regular
// file"); it never holds the file's content. The caller wipes |content| after
// use (secureWipe on its data).
bool readPrivateFile(const std::string& path, std::size_t limit, std::string& content,
                     std::string& error);

}  // namespace quorvin::settings
