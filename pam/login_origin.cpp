#include "pam/login_origin.h"

#include <cstring>

namespace quorvin::pam {

std::string originField(const char* item) {
  if (item == nullptr) return {};
  std::size_t length = strnlen(item, kMaxOriginBytes + 1);
  if (length > kMaxOriginBytes) {
    length = kMaxOriginBytes;
    // Back to the start of the sequence the cut would split.
    while (length > 0 && (static_cast<unsigned char>(item[length]) & 0xc0) == 0x80) --length;
  }
  return std::string(item, length);
}

LoginOrigin readLoginOrigin(pam_handle_t* pamh) {
  const auto item = [pamh](int type) {
    const void* value = nullptr;
    if (pam_get_item(pamh, type, &value) != PAM_SUCCESS) value = nullptr;
    return originField(static_cast<const char*>(value));
  };
  return LoginOrigin{item(PAM_SERVICE), item(PAM_RHOST), item(PAM_TTY)};
}

}  // namespace quorvin::pam
