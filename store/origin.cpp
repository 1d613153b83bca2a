#include "store/origin.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iterator>

#include "store/origin_escapes.h"

namespace quorvin::store {
namespace {

// lengthOfCharacter gives the length of the well-formed UTF-8 sequence at
// the start of |text| (RFC 3629: no overlong forms, no surrogates, nothing
// past U+10FFFF), or 0 when it does not start one; |code| is its value.
std::size_t lengthOfCharacter(std::string_view text, uint32_t& code) {
  const auto byte = [&](std::size_t i) { return static_cast<uint8_t>(text[i]); };
  const uint8_t lead = byte(0);
  std::size_t length = 0;
  uint32_t min = 0;
  if (lead < 0x80) {
    code = lead;
    return 1;
  }
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2, code = lead & 0x1fu, min = 0x80;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3, code = lead & 0x0fu, min = 0x800;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4, code = lead & 0x07u, min = 0x10000;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xc0) != 0x80) return 0;
    code = (code << 6) | (byte(i) & 0x3fu);
  }
  if (code < min || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return 0;
  return length;
}

// Characters that a terminal or a log viewer would act on, or that make
// text read other than it is stored (controls, format characters, bidi
// controls, what is shown as nothing, line separators), by Unicode's own
// data (origin_escapes.h); and the backslash, which starts an escape.
bool escaped(uint32_t code) {
  if (code == '\\') return true;
  const auto* const begin = std::begin(kOriginEscapes);
  const auto* const after = std::upper_bound(
      begin, std::end(kOriginEscapes), code,
      [](uint32_t value, const CodePointRange& range) { return value < range.first; });
  return after != begin && code <= (after - 1)->last;
}

void appendEscaped(std::string& out, std::string_view bytes) {
  for (const char c : bytes) {
    if (c == '\\') {
      out += "\\\\";
      continue;
    }
    char escape[5];
    std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned>(static_cast<uint8_t>(c)));
    out += escape;
  }
}

}  // namespace

std::string originText(std::string_view value) {
  constexpr std::string_view kCut = "...";
  std::string out;
  // Where the text may be cut: after the last piece that leaves room for
  // the marker.
  std::size_t keep = 0;
  while (!value.empty()) {
    uint32_t code = 0;
    std::size_t length = lengthOfCharacter(value, code);
    const bool plain = length != 0 && !escaped(code);
    if (length == 0) length = 1;
    if (plain) {
      out.append(value.substr(0, length));
    } else {
      appendEscaped(out, value.substr(0, length));
    }
    value.remove_prefix(length);
    if (out.size() > kOriginTextBytes) {
      out.resize(keep);
      out += kCut;
      return out;
    }
    if (out.size() <= kOriginTextBytes - kCut.size()) keep = out.size();
  }
  return out;
}

Origin sanitisedOrigin(const Origin& origin) {
  return Origin{originText(origin.frontEnd), originText(origin.peer),   originText(origin.nas),
                originText(origin.station),  originText(origin.service), originText(origin.rhost),
                originText(origin.tty)};
}

}  // namespace quorvin::store
