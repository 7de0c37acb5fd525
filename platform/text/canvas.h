#pragma once

// A transparent ARGB bitmap that layouts are drawn into, and its pixels read back.

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/expected.h"
#include "platform/pixels.h"
#include "platform/text/layout.h"

namespace platform::text {

// Cairo's largest image side.
inline constexpr std::int64_t kMaxCanvasSide = 32767;

class Canvas {
 public:
  struct Handle;  // the Cairo surface, known to this service alone

  Canvas(std::unique_ptr<Handle> handle, int width, int height);
  Canvas(const Canvas&) = delete;
  Canvas& operator=(const Canvas&) = delete;
  Canvas(Canvas&&) noexcept;
  Canvas& operator=(Canvas&&) noexcept;
  ~Canvas();

  int width() const { return width_; }
  int height() const { return height_; }
  Handle& handle() { return *handle_; }
  const Handle& handle() const { return *handle_; }

 private:
  std::unique_ptr<Handle> handle_;
  int width_;
  int height_;
};

// A fully transparent bitmap; fails when either side is not within 1..kMaxCanvasSide or
// Cairo cannot make it.
Expected<Canvas> make_canvas(std::int64_t width, std::int64_t height);

// Draws the layout once, in black where its glyphs have no colours of their own, so
// that its logical box's top-left corner is at (left, top), in pixels from the
// canvas's top-left corner.
Expected<Done> draw(Canvas& canvas, const Layout& layout, double left, double top);

// The canvas's pixels with their alpha made straight, for encoding.
RgbaImage straight_rgba(const Canvas& canvas);

}  // namespace platform::text
