#include "settings/private_file.h"

#include "src/primitives/private_file.h"
#include "src/primitives/secure.h"

namespace quorvin::settings {

bool readPrivateFile(const std::string& path, std::size_t limit, std::string& content,
                     std::string& error) {
  // Sized once, so the secret is never copied into a reallocated buffer.
  content.assign(limit, '\0');
  std::size_t length = 0;
  const PrivateFileStatus status = quorvin::readPrivateFile(path.c_str(), content.data(), limit, length);
  if (status != PrivateFileStatus::kRead) {
    secureWipe(content.data(), content.size());
    content.clear();
    error = (path.empty() ? std::string("an empty file name") : path) + " " +
            privateFileStatusText(status);
    if (status == PrivateFileStatus::kTooLarge)
      error += " (over " + std::to_string(limit) + " bytes)";
    return false;
  }
  content.resize(length);
  return true;
}

}  // namespace quorvin::settings
