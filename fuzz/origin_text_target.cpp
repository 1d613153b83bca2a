// Target (h): an origin field as the store keeps it (store/origin.h), from
// any bytes a NAS, a PAM application or a client of the service may send.
// The input is the field's value, whole.
//
// Invariants: the stored text is at most kOriginTextBytes, valid UTF-8 (the
// JSON library's strict encoder, independent of the escaper, accepts it),
// holds no control character, and is the value itself whenever the value
// is short printable text without a backslash. Returns 0 for a value kept
// as it is, 1 for one escaped, 2 for one cut.
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "store/origin.h"

namespace quorvin::fuzz {

int runOriginTextInput(const uint8_t* data, std::size_t size) {
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  const std::string stored = store::originText(value);
  QUORVIN_FUZZ_REQUIRE(stored.size() <= store::kOriginTextBytes);
  bool utf8 = true;
  try {
    (void)nlohmann::json(stored).dump();
  } catch (const nlohmann::json::type_error&) {
    utf8 = false;
  }
  QUORVIN_FUZZ_REQUIRE(utf8);
  for (const char c : stored)
    QUORVIN_FUZZ_REQUIRE(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
  bool plain = size <= store::kOriginTextBytes;
  for (const char c : value)
    plain = plain && static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7f &&
            c != '\\';
  if (plain) QUORVIN_FUZZ_REQUIRE(stored == value);
  if (stored == value) return 0;
  const bool cut = stored.size() >= 3 && stored.compare(stored.size() - 3, 3, "...") == 0 &&
                   (value.size() < 3 || value.substr(value.size() - 3) != "...");
  return cut ? 2 : 1;
}

}  // namespace quorvin::fuzz
