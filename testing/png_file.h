#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

// A PNG file as stored: its header fields and its samples in their own format
// (8-bit samples one byte each, 16-bit samples big-endian pairs as in the file).
struct PngFile {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int color_type = -1;
  int bit_depth = 0;
  std::vector<std::uint8_t> pixels;
};

// Empty when the file is missing or is no valid PNG.
std::optional<PngFile> read_png(const std::string& path);

// The same image decoded to 8-bit RGBA or 8-bit RGB, whatever its stored format.
std::optional<PngFile> read_png_rgba8(const std::string& path);
std::optional<PngFile> read_png_rgb8(const std::string& path);

// Writes 8-bit samples of the given colour type (0 grey, 2 RGB, 4 grey+alpha, 6 RGBA), with the
// encoder of testing/png_fixtures.h.
void write_png(const std::string& path, std::uint32_t width, std::uint32_t height, int color_type,
               const std::vector<std::uint8_t>& pixels);

}  // namespace testing_support
