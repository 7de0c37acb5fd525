#pragma once

// PNG fixtures for the tests: any colour type, bit depth and interlacing, and the chunk
// surgery that makes animated, truncated or damaged files.

#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace testing_support::fixtures {

struct PngPicture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int color_type = 2;  // 0 grey, 2 RGB, 3 palette, 4 grey+alpha, 6 RGBA
  int bit_depth = 8;
  bool interlaced = false;
  // Samples in file order, one value each (not packed), rows top to bottom.
  std::vector<std::uint16_t> samples{};
  std::vector<std::array<std::uint8_t, 3>> palette{};  // colour type 3
  std::vector<std::uint8_t> palette_alpha{};           // tRNS of a palette image, if any
};

// Samples a pixel of a PNG colour type: 1 for grey and palette, 2, 3 or 4.
int channels_of(int color_type);

// A colour type and bit depth, named for test output.
struct PngFormat {
  const char* name;
  int color_type;
  int bit_depth;
};

inline std::ostream& operator<<(std::ostream& out, const PngFormat& format) {
  return out << format.name;
}

// Every colour type and bit depth that PNG allows.
inline constexpr PngFormat kPngFormats[] = {
    {"grey1", 0, 1},    {"grey2", 0, 2},       {"grey4", 0, 4},         {"grey8", 0, 8},
    {"grey16", 0, 16},  {"grey_alpha8", 4, 8}, {"grey_alpha16", 4, 16}, {"rgb8", 2, 8},
    {"rgb16", 2, 16},   {"rgba8", 6, 8},       {"rgba16", 6, 16},       {"palette1", 3, 1},
    {"palette2", 3, 2}, {"palette4", 3, 4},    {"palette8", 3, 8},
};

// The encoded file; throws when libspng refuses the picture.
std::vector<std::uint8_t> encode_png(const PngPicture& picture);

// An 8-bit RGB picture from interleaved samples.
PngPicture rgb8_picture(std::uint32_t width, std::uint32_t height,
                        const std::vector<std::uint8_t>& rgb);

struct PngChunk {
  std::string type;
  std::vector<std::uint8_t> data;
};

// The chunks of an encoded file, in order, and the file made of given chunks.
std::vector<PngChunk> png_chunks(const std::vector<std::uint8_t>& png);
std::vector<std::uint8_t> png_from_chunks(const std::vector<PngChunk>& chunks);

// Appends a 32-bit big-endian number, as PNG chunks store them.
void append_be32(std::vector<std::uint8_t>& out, std::uint32_t value);

void write_bytes(const std::string& path, const std::vector<std::uint8_t>& bytes);

}  // namespace testing_support::fixtures
