#include "tools/enrol/qr_encode.h"

#include <qrencode.h>

namespace quorvin::enrol {

bool encodeQr(const std::string& text, QrMatrix& matrix) {
  matrix = QrMatrix{};
  QRcode* code = QRcode_encodeData(static_cast<int>(text.size()),
                                   reinterpret_cast<const unsigned char*>(text.data()), 0,
                                   QR_ECLEVEL_M);
  if (code == nullptr) return false;
  matrix.size = code->width;
  matrix.dark.resize(static_cast<std::size_t>(code->width) * static_cast<std::size_t>(code->width));
  for (std::size_t i = 0; i < matrix.dark.size(); ++i) matrix.dark[i] = (code->data[i] & 1) != 0;
  QRcode_free(code);
  return true;
}

}  // namespace quorvin::enrol
