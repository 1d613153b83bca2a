// The QR code of an enrolment link, encoded by libqrencode: its modules, for
// the enrol command's images (qr_image.h) and the console's page to draw.
#pragma once

#include <string>
#include <vector>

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

}  // namespace quorvin::enrol
