#include "platform/text/layout.h"

#include <glib.h>

#include <climits>
#include <cstdint>
#include <utility>

#include "platform/text/handles.h"

namespace platform::text {
namespace {

// Pango keeps sizes and extents as ints in Pango units. A size is taken when lines
// up to this many times its height still fit them, so that no metric wraps around.
constexpr double kMetricHeadroom = 16;

bool fits_pango_units(double px, double headroom) {
  const double units = px * PANGO_SCALE;
  return units >= 1 && units * headroom <= INT_MAX;
}

double to_px(int units) { return static_cast<double>(units) / PANGO_SCALE; }

// Exact metrics for exact boxes: no hinting of outlines nor of metrics, and glyphs
// kept at their fractional positions.
Expected<Done> set_unhinted(PangoContext* context) {
  const FontOptions options(cairo_font_options_create());
  if (cairo_font_options_status(options.get()) != CAIRO_STATUS_SUCCESS) {
    return Failure{"cannot create font options"};
  }
  cairo_font_options_set_antialias(options.get(), CAIRO_ANTIALIAS_DEFAULT);
  cairo_font_options_set_hint_style(options.get(), CAIRO_HINT_STYLE_NONE);
  cairo_font_options_set_hint_metrics(options.get(), CAIRO_HINT_METRICS_OFF);
  pango_cairo_context_set_font_options(context, options.get());
  pango_context_set_round_glyph_positions(context, FALSE);
  return Done{};
}

// Pango would warn on standard error about bytes that are not UTF-8; each invalid
// sequence becomes U+FFFD instead, and valid text is kept byte for byte.
std::string valid_utf8(const std::string& text) {
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return text;
  const Owned<gchar, &g_free> valid(
      g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
  return valid ? std::string(valid.get()) : std::string();
}

// The sum of the lines' heights, counted without Pango's int arithmetic, tells
// whether the layout's own extents are whole.
bool extents_whole(PangoLayout* layout, const PangoRectangle& logical) {
  if (logical.width < 0 || logical.height < 0) return false;
  std::int64_t total = 0;
  for (const GSList* l = pango_layout_get_lines_readonly(layout); l != nullptr; l = l->next) {
    PangoRectangle line{};
    pango_layout_line_get_extents(static_cast<PangoLayoutLine*>(l->data), nullptr, &line);
    if (line.width < 0 || line.height < 0) return false;
    total += line.height;
  }
  return total == logical.height;
}

}  // namespace

Layout::Layout(std::unique_ptr<Handle> handle, Box logical)
    : handle_(std::move(handle)), logical_(logical) {}
Layout::Layout(Layout&&) noexcept = default;
Layout& Layout::operator=(Layout&&) noexcept = default;
Layout::~Layout() = default;

Expected<Layout> lay_out(const std::string& text, const Font& font, double wrap_width_px) {
  if (!fits_pango_units(font.px, kMetricHeadroom)) return Failure{"font size out of range"};
  if (!fits_pango_units(wrap_width_px, 1)) return Failure{"wrap width out of range"};
  const std::string valid = valid_utf8(text);
  if (valid.size() > static_cast<std::size_t>(INT_MAX)) return Failure{"text too long"};

  const GObject<PangoFontMap> font_map(pango_cairo_font_map_new());
  if (!font_map) return Failure{"cannot create font map"};
  const GObject<PangoContext> context(pango_font_map_create_context(font_map.get()));
  if (!context) return Failure{"cannot create Pango context"};
  if (auto done = set_unhinted(context.get()); !done) return done.failure();

  GObject<PangoLayout> layout(pango_layout_new(context.get()));
  if (!layout) return Failure{"cannot create layout"};
  const FontDescription description(pango_font_description_new());
  if (!description) return Failure{"cannot create font description"};
  pango_font_description_set_family(description.get(), font.family.c_str());
  pango_font_description_set_absolute_size(description.get(), font.px * PANGO_SCALE);
  pango_layout_set_font_description(layout.get(), description.get());
  pango_layout_set_width(layout.get(), static_cast<int>(wrap_width_px * PANGO_SCALE));
  pango_layout_set_wrap(layout.get(), PANGO_WRAP_WORD_CHAR);
  pango_layout_set_text(layout.get(), valid.data(), static_cast<int>(valid.size()));

  PangoRectangle logical{};
  pango_layout_get_extents(layout.get(), nullptr, &logical);
  if (!extents_whole(layout.get(), logical)) return Failure{"layout extents out of range"};
  const Box box{to_px(logical.x), to_px(logical.y), to_px(logical.width), to_px(logical.height)};
  return Layout(std::make_unique<Layout::Handle>(Layout::Handle{std::move(layout)}), box);
}

}  // namespace platform::text
