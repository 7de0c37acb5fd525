#include "platform/text/layout.h"

#include <glib.h>

#include <climits>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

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

// Pango draws boxes in place of a font whose Cairo scaled font it could not make (out of
// memory, for one), and says so only on standard error.
bool fonts_usable(PangoLayout* layout) {
  for (const GSList* l = pango_layout_get_lines_readonly(layout); l != nullptr; l = l->next) {
    for (const GSList* r = static_cast<PangoLayoutLine*>(l->data)->runs; r != nullptr;
         r = r->next) {
      PangoFont* font = static_cast<const PangoGlyphItem*>(r->data)->item->analysis.font;
      cairo_scaled_font_t* scaled =
          font != nullptr ? pango_cairo_font_get_scaled_font(PANGO_CAIRO_FONT(font)) : nullptr;
      if (scaled == nullptr || cairo_scaled_font_status(scaled) != CAIRO_STATUS_SUCCESS) {
        return false;
      }
    }
  }
  return true;
}

// The logical extents of a line of the font holding glyphs, for the empty lines: Pango
// takes theirs from the font's metrics, to which it applies fontconfig's scaling of a
// bitmap font twice, so that they grow with the size squared.
Expected<PangoRectangle> glyph_line_extents(PangoContext* context,
                                            const PangoFontDescription* description) {
  const GObject<PangoFont> font(pango_context_load_font(context, description));
  if (!font) return Failure{"cannot load the font"};
  PangoRectangle logical{};
  pango_font_get_glyph_extents(font.get(), PANGO_GLYPH_EMPTY, nullptr, &logical);
  return logical;
}

std::int64_t glyphs_width(const PangoLayoutLine* line) {
  std::int64_t width = 0;
  for (const GSList* r = line->runs; r != nullptr; r = r->next) {
    const PangoGlyphString* glyphs = static_cast<const PangoGlyphItem*>(r->data)->glyphs;
    for (int i = 0; i < glyphs->num_glyphs; ++i) width += glyphs->glyphs[i].geometry.width;
  }
  return width;
}

// The lines one below the other, each as tall as its logical extents, an empty line as
// tall as `empty_line`. Pango sums a paragraph's widths in int before wrapping it; a
// paragraph wider than that holds is refused, as is a line whose width Pango did not
// hold either.
Expected<std::vector<PlacedLine>> place_lines(PangoLayout* layout, const PangoRectangle& empty_line,
                                              std::int64_t& height) {
  std::vector<PlacedLine> lines;
  const LayoutIter iter(pango_layout_get_iter(layout));
  if (!iter) return Failure{"cannot iterate the layout"};
  std::int64_t top = 0;
  std::int64_t paragraph_width = 0;
  do {
    PangoLayoutLine* line = pango_layout_iter_get_line_readonly(iter.get());
    PangoRectangle in_layout{};
    pango_layout_iter_get_line_extents(iter.get(), nullptr, &in_layout);
    PangoRectangle own{};
    pango_layout_line_get_extents(line, nullptr, &own);
    const std::int64_t width = glyphs_width(line);
    if (line->is_paragraph_start) paragraph_width = 0;
    paragraph_width += width;
    if (width != own.width || paragraph_width > INT_MAX) {
      return Failure{"a paragraph too wide for Pango's units"};
    }
    const PangoRectangle& extents = line->runs != nullptr ? own : empty_line;
    lines.push_back(PlacedLine{line, std::int64_t{in_layout.x} - own.x, top - extents.y});
    top += extents.height;
  } while (pango_layout_iter_next_line(iter.get()));
  height = top;
  return lines;
}

}  // namespace

Layout::Layout(std::unique_ptr<Handle> handle, Box logical)
    : handle_(std::move(handle)), logical_(logical) {}
Layout::Layout(Layout&&) noexcept = default;
Layout& Layout::operator=(Layout&&) noexcept = default;
Layout::~Layout() = default;

Expected<Layout> lay_out(const std::string& text, const Font& font, double wrap_width_px) {
  if (!fits_pango_units(font.px, kMetricHeadroom) || font.px > kMaxFontPx) {
    return Failure{"font size out of range"};
  }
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
  // The text is drawn as given: no hyphen where a word breaks.
  const AttrList attributes(pango_attr_list_new());
  if (!attributes) return Failure{"cannot create attributes"};
  pango_attr_list_insert(attributes.get(), pango_attr_insert_hyphens_new(FALSE));
  pango_layout_set_attributes(layout.get(), attributes.get());
  pango_layout_set_text(layout.get(), valid.data(), static_cast<int>(valid.size()));

  if (!fonts_usable(layout.get())) return Failure{"cannot scale a font"};
  const auto empty_line = glyph_line_extents(context.get(), description.get());
  if (!empty_line) return empty_line.failure();
  std::int64_t height = 0;
  auto lines = place_lines(layout.get(), *empty_line, height);
  if (!lines) return lines.failure();
  PangoRectangle logical{};
  pango_layout_get_extents(layout.get(), nullptr, &logical);
  if (logical.width < 0) return Failure{"layout extents out of range"};
  const Box box{to_px(logical.x), 0, to_px(logical.width),
                static_cast<double>(height) / PANGO_SCALE};
  return Layout(
      std::make_unique<Layout::Handle>(Layout::Handle{std::move(layout), std::move(*lines)}), box);
}

}  // namespace platform::text
