#pragma once

// Text set by Pango in one font: one paragraph layout, wrapped, and its logical box.

#include <memory>
#include <string>

#include "platform/expected.h"

namespace platform::text {

// A family (or fontconfig generic such as "sans-serif") at an absolute size in pixels.
struct Font {
  std::string family;
  double px = 0;
};

// A box in pixels, relative to the layout's own origin.
struct Box {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

class Layout {
 public:
  struct Handle;  // the Pango objects, known to this service alone

  Layout(std::unique_ptr<Handle> handle, Box logical);
  Layout(const Layout&) = delete;
  Layout& operator=(const Layout&) = delete;
  Layout(Layout&&) noexcept;
  Layout& operator=(Layout&&) noexcept;
  ~Layout();

  // The logical extents, unrounded.
  const Box& logical() const { return logical_; }
  const Handle& handle() const { return *handle_; }

 private:
  std::unique_ptr<Handle> handle_;
  Box logical_;
};

// Cairo draws glyphs above this size as filled outlines, which colour bitmap glyphs
// have not; the attempt costs gigabytes and fails.
inline constexpr double kMaxFontPx = 10240;

// Lays out `text` as it is in `font`, words wrapping at `wrap_width_px` (a word longer
// than a line breaks between characters, with no hyphen added) and line feeds starting
// new lines. Characters the font lacks come from other fonts, as Pango chooses. An empty
// line is as tall as a line of the font holding a glyph. Hinting is off, so the extents
// are the font's own metrics. Fails when the size is not positive or is above
// kMaxFontPx, when a paragraph before wrapping is wider than Pango's integer units hold
// (about 2.1 million pixels), and when Cairo could not scale a font. Pango and fontconfig
// abort where a thread cannot be made: the caller makes sure there is room for them first
// (platform/system/headroom.h).
Expected<Layout> lay_out(const std::string& text, const Font& font, double wrap_width_px);

}  // namespace platform::text
