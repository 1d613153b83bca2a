// The words printed beneath a QR code in the images that enrol writes for
// holders: their label and one line of what to do, drawn with Pango and
// Cairo (any script the label is in, in the system's fonts) for the PNG,
// and as SVG text for the SVG.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quorvin::enrol {

// What a holder's image says beneath its code.
struct QrCaption {
  std::string label;        // the holder's label, bold
  std::string instruction;  // one line of what to do
};

// The instruction line of every holder's image.
extern const char kQrInstruction[];

// captionPixels draws |caption| centred on white, |width| pixels wide, into
// |grey| (one byte a pixel, rows top down) and says its height in pixels.
bool captionPixels(const QrCaption& caption, int width, std::vector<uint8_t>& grey, int& height);

// svgCaption is the caption as SVG text elements, for an image |width| units
// wide whose caption starts at |top|; |height| is the room it takes.
std::string svgCaption(const QrCaption& caption, int width, int top, int& height);

// releaseCaptionFonts frees what drawing captions loaded for the process's
// life (Pango's font map, Cairo's caches, fontconfig's configuration), so
// that a program ends with nothing allocated that it cannot account for;
// called once, at the end of a program's main, after the last caption.
void releaseCaptionFonts();

}  // namespace quorvin::enrol
