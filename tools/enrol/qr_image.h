// The QR code of an enrolment link (qr_encode.h) drawn: as text for a
// terminal, or as a PNG (libpng) or SVG image for a file.
#pragma once

#include <string>

#include "tools/enrol/qr_caption.h"
#include "tools/enrol/qr_encode.h"

namespace quorvin::enrol {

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
