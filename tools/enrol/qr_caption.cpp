#include "tools/enrol/qr_caption.h"

#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>

#include <memory>

namespace quorvin::enrol {

const char kQrInstruction[] =
    "Scan this with your phone's camera, then type the activation code you were given separately.";

namespace {

// Pango's markup, to make the label bold, would read the label as markup:
// the text goes in plain, the weight as an attribute.
void setText(PangoLayout* layout, const std::string& text, bool bold, int pixels, int width) {
  PangoFontDescription* font = pango_font_description_from_string("DejaVu Sans, sans-serif");
  pango_font_description_set_absolute_size(font, pixels * PANGO_SCALE);
  pango_font_description_set_weight(font, bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
  pango_layout_set_font_description(layout, font);
  pango_font_description_free(font);
  pango_layout_set_width(layout, width * PANGO_SCALE);
  pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
  pango_layout_set_alignment(layout, PANGO_ALIGN_CENTER);
  pango_layout_set_text(layout, text.c_str(), static_cast<int>(text.size()));
}

std::string xmlEscaped(const std::string& text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

bool captionPixels(const QrCaption& caption, int width, std::vector<uint8_t>& grey, int& height) {
  const int margin = width / 16, labelPixels = width / 18 + 6, linePixels = width / 30 + 6;
  const int textWidth = width - 2 * margin;
  // Measured on a scratch surface first, drawn once the height is known.
  using Surface = std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)>;
  using Context = std::unique_ptr<cairo_t, decltype(&cairo_destroy)>;
  using Layout = std::unique_ptr<PangoLayout, decltype(&g_object_unref)>;
  Surface scratch(cairo_image_surface_create(CAIRO_FORMAT_A8, 1, 1), cairo_surface_destroy);
  Context measure(cairo_create(scratch.get()), cairo_destroy);
  Layout label(pango_cairo_create_layout(measure.get()), g_object_unref);
  Layout line(pango_cairo_create_layout(measure.get()), g_object_unref);
  setText(label.get(), caption.label, true, labelPixels, textWidth);
  setText(line.get(), caption.instruction, false, linePixels, textWidth);
  int labelHeight = 0, lineHeight = 0;
  pango_layout_get_pixel_size(label.get(), nullptr, &labelHeight);
  pango_layout_get_pixel_size(line.get(), nullptr, &lineHeight);
  height = labelHeight + lineHeight + linePixels * 2;

  Surface surface(cairo_image_surface_create(CAIRO_FORMAT_A8, width, height), cairo_surface_destroy);
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return false;
  Context draw(cairo_create(surface.get()), cairo_destroy);
  pango_cairo_update_layout(draw.get(), label.get());
  pango_cairo_update_layout(draw.get(), line.get());
  cairo_move_to(draw.get(), margin, 0);
  pango_cairo_show_layout(draw.get(), label.get());
  cairo_move_to(draw.get(), margin, labelHeight + linePixels / 2);
  pango_cairo_show_layout(draw.get(), line.get());
  cairo_surface_flush(surface.get());
  if (cairo_status(draw.get()) != CAIRO_STATUS_SUCCESS) return false;
  // The ink's coverage, as grey on white.
  const unsigned char* data = cairo_image_surface_get_data(surface.get());
  const int stride = cairo_image_surface_get_stride(surface.get());
  grey.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), 255);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      grey[static_cast<std::size_t>(y * width + x)] =
          static_cast<uint8_t>(255 - data[static_cast<std::size_t>(y * stride + x)]);
  return true;
}

std::string svgCaption(const QrCaption& caption, int width, int top, int& height) {
  // Sizes in modules: the label a module and a half high, the line at most
  // one, smaller where it would not fit the width (DejaVu Sans averages about
  // 0.55 of its size a character).
  const double room = width - 4.0;
  const auto fitting = [room](const std::string& text, double most) {
    const double wanted = room / (0.6 * static_cast<double>(text.size() > 0 ? text.size() : 1));
    return wanted < most ? wanted : most;
  };
  const std::string centre = std::to_string(width / 2.0);
  const double labelSize = fitting(caption.label, 1.6), lineSize = fitting(caption.instruction, 1.0);
  std::string out;
  out.append("<text x=\"").append(centre).append("\" y=\"").append(std::to_string(top + labelSize))
      .append("\" text-anchor=\"middle\" font-family=\"DejaVu Sans, sans-serif\" font-size=\"")
      .append(std::to_string(labelSize)).append("\" font-weight=\"bold\" fill=\"#000\">")
      .append(xmlEscaped(caption.label)).append("</text>\n");
  out.append("<text x=\"").append(centre).append("\" y=\"")
      .append(std::to_string(top + labelSize + 0.8 + lineSize))
      .append("\" text-anchor=\"middle\" font-family=\"DejaVu Sans, sans-serif\" font-size=\"")
      .append(std::to_string(lineSize)).append("\" fill=\"#000\">")
      .append(xmlEscaped(caption.instruction)).append("</text>\n");
  height = static_cast<int>(labelSize + lineSize + 3.0);
  return out;
}

void releaseCaptionFonts() {
  pango_cairo_font_map_set_default(nullptr);
  cairo_debug_reset_static_data();
  FcFini();
}

}  // namespace quorvin::enrol
