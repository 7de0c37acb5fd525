#pragma once

// PNG fixtures for the tests: any colour type, bit depth and interlacing, and the chunk
// surgery that makes animated, truncated or damaged files.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace platform::image::fixtures {

struct PngPicture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int color_type = 2;  // 0 grey, 2 RGB, 3 palette, 4 grey+alpha, 6 RGBA
  int bit_depth = 8;
  bool interlaced = false;
  // Samples in file order, one value each (not packed), rows top to bottom.
  std::vector<std::uint16_t> samples;
  std::vector<std::array<std::uint8_t, 3>> palette;  // colour type 3
  std::vector<std::uint8_t> palette_alpha;           // tRNS of a palette image, if any
};

// Samples a pixel of a PNG colour type: 1 for grey and palette, 2, 3 or 4.
int channels_of(int color_type);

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

}  // namespace platform::image::fixtures
