#include "tools/enrol/qr_image.h"

#include <png.h>

#include <algorithm>

namespace quorvin::enrol {

std::string terminalQr(const QrMatrix& matrix) {
  // "▀" in the colour of the upper module over the colour of the lower one.
  std::string out;
  const int from = -kQuietZone, to = matrix.size + kQuietZone;
  for (int y = from; y < to; y += 2) {
    for (int x = from; x < to; ++x) {
      const bool upper = matrix.at(x, y), lower = y + 1 < to && matrix.at(x, y + 1);
      out += upper ? "\x1b[30;" : "\x1b[97;";
      out += lower ? "40m" : "107m";
      out += "\xe2\x96\x80";
    }
    out += "\x1b[0m\n";
  }
  return out;
}

bool pngQr(const QrMatrix& matrix, int scale, std::string& png, const QrCaption* caption) {
  const int side = (matrix.size + 2 * kQuietZone) * scale;
  std::vector<uint8_t> words;
  int wordsHeight = 0;
  if (caption != nullptr && !captionPixels(*caption, side, words, wordsHeight)) return false;
  const int height = side + wordsHeight;
  std::vector<png_byte> pixels(static_cast<std::size_t>(side) * static_cast<std::size_t>(height));
  for (int y = 0; y < side; ++y)
    for (int x = 0; x < side; ++x)
      pixels[static_cast<std::size_t>(y * side + x)] =
          matrix.at(x / scale - kQuietZone, y / scale - kQuietZone) ? 0 : 255;
  std::copy(words.begin(), words.end(), pixels.begin() + static_cast<std::ptrdiff_t>(side) * side);
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(side);
  image.height = static_cast<png_uint_32>(height);
  image.format = PNG_FORMAT_GRAY;
  png_alloc_size_t size = 0;
  if (png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr) == 0)
    return false;
  png.assign(size, '\0');
  const bool written =
      png_image_write_to_memory(&image, png.data(), &size, 0, pixels.data(), 0, nullptr) != 0;
  png_image_free(&image);
  png.resize(written ? size : 0);
  return written;
}

std::string svgQr(const QrMatrix& matrix, const QrCaption* caption) {
  // Appended piece by piece: GCC 12 at -O3 misreads the temporaries of a long
  // chain of operator+ as overlapping copies (-Wrestrict).
  const int width = matrix.size + 2 * kQuietZone;
  int wordsHeight = 0;
  const std::string words = caption != nullptr ? svgCaption(*caption, width, width, wordsHeight) : "";
  const std::string side = std::to_string(width), tall = std::to_string(width + wordsHeight);
  std::string out;
  out.append("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n")
      .append("<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 ")
      .append(side).append(" ").append(tall)
      .append("\" width=\"").append(side).append("0\" height=\"").append(tall)
      .append("0\" shape-rendering=\"crispEdges\">\n")
      .append("<rect width=\"100%\" height=\"100%\" fill=\"#fff\"/>\n<path fill=\"#000\" d=\"");
  for (int y = 0; y < matrix.size; ++y)
    for (int x = 0; x < matrix.size; ++x)
      if (matrix.at(x, y))
        out.append("M").append(std::to_string(x + kQuietZone)).append(" ")
            .append(std::to_string(y + kQuietZone)).append("h1v1h-1z");
  out.append("\"/>\n").append(words).append("</svg>\n");
  return out;
}

}  // namespace quorvin::enrol
