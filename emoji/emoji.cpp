#include "emoji/emoji.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "cli/fail.h"
#include "cli/files.h"
#include "cli/messages.h"
#include "platform/image/encode_rgba_png.h"
#include "platform/system/headroom.h"
#include "platform/text/canvas.h"
#include "platform/text/font.h"
#include "platform/text/layout.h"

namespace {

namespace text = platform::text;

constexpr const char* kEmojiFamily = "Noto Color Emoji";
constexpr const char* kFallbackFamily = "sans-serif";
constexpr double kWrapWidthPx = 10000;
constexpr std::int64_t kMarginPx = 2;

// Pango's fontconfig back end starts threads of its own (fontconfig's set-up, font
// matching and sorting) with g_thread_new, which aborts the process when a thread cannot
// be made, and fontconfig reads through what malloc did not give. So these must be there
// before Pango starts.
constexpr int kPangoThreads = 4;
constexpr std::size_t kPangoBytes = std::size_t{128} << 20;

// The bitmap side for an extent: whole pixels around it and the margin on both sides.
std::optional<std::int64_t> padded_side(double extent) {
  const double whole = std::ceil(extent);
  // 2^63, exactly representable; every double below it converts to int64 exactly.
  constexpr double kInt64Limit = 9223372036854775808.0;
  if (!std::isfinite(whole) || whole >= kInt64Limit || whole < 0) return std::nullopt;
  const auto side = static_cast<std::int64_t>(whole);
  if (side > std::numeric_limits<std::int64_t>::max() - 2 * kMarginPx) return std::nullopt;
  return side + 2 * kMarginPx;
}

void render(const std::string& text, std::int64_t px, const std::string& output_path) {
  const auto size = static_cast<double>(px);
  // Pango takes no size of zero or below; such a text measures nothing.
  std::optional<text::Layout> layout;
  text::Box logical;
  if (size > 0) {
    platform::system::use_one_malloc_arena();
    if (!platform::system::threads_and_memory_free(kPangoThreads, kPangoBytes))
      fail(message::kBitmap);
    text::load_font_configuration();
    const std::string family =
        text::family_installed(kEmojiFamily) ? kEmojiFamily : kFallbackFamily;
    auto laid_out = text::lay_out(text, text::Font{family, size}, kWrapWidthPx);
    if (!laid_out) fail(message::kBitmap);
    layout.emplace(std::move(*laid_out));
    logical = layout->logical();
  }

  const std::optional<std::int64_t> width = padded_side(logical.width);
  const std::optional<std::int64_t> height = padded_side(logical.height);
  if (!width || !height) fail(message::kBitmap);
  auto canvas = text::make_canvas(*width, *height);
  if (!canvas) fail(message::kBitmap);

  // The logical box sits on the bottom-left margins; rounding slack goes right and up.
  if (layout) {
    const double top = static_cast<double>(*height - kMarginPx) - logical.height;
    if (!text::draw(*canvas, *layout, kMarginPx, top)) fail(message::kBitmap);
  }

  const auto png = platform::image::encode_rgba_png(text::straight_rgba(*canvas));
  if (!png) fail(message::kEncode);

  if (const auto written = write_bytes(output_path, std::span<const std::uint8_t>(*png));
      !written) {
    fail(message::write(written.error()));
  }
}

}  // namespace

void emoji(const std::string& text, std::int64_t px, const std::string& output_path) {
  // Memory that cannot be had, for the bitmap or for its PNG, makes the bitmap too large.
  try {
    render(text, px, output_path);
  } catch (const std::bad_alloc&) {
    fail(message::kBitmap);
  }
}
