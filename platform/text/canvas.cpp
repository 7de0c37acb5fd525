/*
 * Makes a Cairo image surface, draws laid-out lines on it and turns its pixels into straight RGBA
 * bytes. A canvas comes from make_canvas, may be drawn on several times, each time through a
 * short-lived Cairo context, and is then read by straight_rgba. Cairo reports a failed creation
 * through the status of the object it returns, not through a null pointer, so the status is what
 * gets checked.
 */
#include "platform/text/canvas.h"

#include <cstring>
#include <utility>

#include "platform/text/handles.h"
#include "platform/text/straight_alpha.h"

namespace platform::text {

Canvas::Canvas(std::unique_ptr<Handle> handle, int width, int height)
    : handle_(std::move(handle)), width_(width), height_(height) {}
// The moves and the destructor are defined here because unique_ptr needs the complete Handle to
// delete it. A moved-from canvas has no handle, so handle() must not be called on it.
Canvas::Canvas(Canvas&&) noexcept = default;
Canvas& Canvas::operator=(Canvas&&) noexcept = default;
Canvas::~Canvas() = default;

Expected<Canvas> make_canvas(std::int64_t width, std::int64_t height) {
  // The range is checked in 64 bits, before the narrowing to int, so that a huge side is refused
  // instead of wrapping round to a valid one.
  if (width < 1 || height < 1 || width > kMaxCanvasSide || height > kMaxCanvasSide) {
    return Failure{"bitmap size out of range"};
  }
  const int w = static_cast<int>(width);
  const int h = static_cast<int>(height);
  // A new image surface is cleared to transparent black.
  Surface surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h));
  if (const cairo_status_t status = cairo_surface_status(surface.get());
      status != CAIRO_STATUS_SUCCESS) {
    return Failure{cairo_status_to_string(status)};
  }
  return Canvas(std::make_unique<Canvas::Handle>(Canvas::Handle{std::move(surface)}), w, h);
}

Expected<Done> draw(Canvas& canvas, const Layout& layout, double left, double top) {
  const Cairo cr(cairo_create(canvas.handle().surface.get()));
  if (const cairo_status_t status = cairo_status(cr.get()); status != CAIRO_STATUS_SUCCESS) {
    return Failure{cairo_status_to_string(status)};
  }
  // The lines are drawn where the layout placed them, and its logical box may sit off its
  // origin (right-to-left text is aligned to the far end of the wrapping width).
  const Box& logical = layout.logical();
  for (const PlacedLine& placed : layout.handle().lines) {
    // Subtracting the logical corner moves it to (left, top): with logical.x at 9000, a line
    // placed at 9000 px and left at 10, drawing starts at 10.
    cairo_move_to(cr.get(), left - logical.x + static_cast<double>(placed.x) / PANGO_SCALE,
                  top - logical.y + static_cast<double>(placed.baseline) / PANGO_SCALE);
    pango_cairo_show_layout_line(cr.get(), placed.line);
  }
  // A Cairo context keeps its first error and ignores later drawing, so one check after the loop
  // covers all the lines.
  if (const cairo_status_t status = cairo_status(cr.get()); status != CAIRO_STATUS_SUCCESS) {
    return Failure{cairo_status_to_string(status)};
  }
  return Done{};
}

RgbaImage straight_rgba(const Canvas& canvas) {
  cairo_surface_t* surface = canvas.handle().surface.get();
  // Cairo may hold back drawing, so it must be flushed before the memory is read directly.
  cairo_surface_flush(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const auto stride = static_cast<std::size_t>(cairo_image_surface_get_stride(surface));
  RgbaImage image{canvas.width(), canvas.height(), {}};
  const auto width = static_cast<std::size_t>(image.width);
  const auto height = static_cast<std::size_t>(image.height);
  image.pixels.resize(width * height * 4);
  std::uint8_t* out = image.pixels.data();
  for (std::size_t y = 0; y < height; ++y) {
    // Rows start stride bytes apart, which may be more than width * 4, while the output is packed
    // without gaps.
    const unsigned char* row = data + y * stride;
    for (std::size_t x = 0; x < width; ++x, out += 4) {
      std::uint32_t argb = 0;  // native-endian, as Cairo stores it
      std::memcpy(&argb, row + x * 4, sizeof argb);
      const auto rgba = straight_rgba_pixel(argb);
      std::memcpy(out, rgba.data(), rgba.size());
    }
  }
  return image;
}

}  // namespace platform::text
