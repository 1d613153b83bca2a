// The QR code of an enrolment link, made by libqrencode: as text for a
// terminal, or as a PNG (libpng) or SVG image for a file.
#pragma once

#include <string>
#include <vector>

#include "tools/enrol/qr_caption.h"

namespace quorvin::enrol {

// A QR code's modules, row by row; true is dark. Empty when encoding failed.
struct QrMatrix {
  int size = 0;
  std::vector<bool> dark;

  bool at(int x, int y) const {
    return x >= 0 && y >= 0 && x < size && y < size && dark[static_cast<std::size_t>(y * size + x)];
  }
};

// The light margin every reader needs around the code, in modules.
inline constexpr int kQuietZone = 4;

// encodeQr encodes |text| (8-bit mode, error correction level M).
bool encodeQr(const std::string& text, QrMatrix& matrix);

// terminalQr draws |matrix| with half blocks, two rows of modules per line,
// in explicit black and white (ANSI colours) whatever the terminal's theme.
std::string terminalQr(const QrMatrix& matrix);

// pngQr writes |matrix| as a grey PNG, |scale| pixels per module, with
// |caption| beneath the code where one is given.
bool pngQr(const QrMatrix& matrix, int scale, std::string& png, const QrCaption* caption = nullptr);

// svgQr writes |matrix| as an SVG image, one unit per module, with |caption|
// beneath the code where one is given.
std::string svgQr(const QrMatrix& matrix, const QrCaption* caption = nullptr);

}  // namespace quorvin::enrol
