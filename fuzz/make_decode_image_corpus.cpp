// Writes the seed inputs of decode_image_fuzzer into a folder: PNG files of every colour
// type, bit depth and interlacing, tiny and medium, a few with chunks that change how
// the file is read, and JPEG files of every kind the decoder reads.
//   make_decode_image_corpus fuzz/corpus/decode_image

#include <cstdio>
#include <string>
#include <vector>

#include "testing/flat_image_fixtures.h"
#include "testing/jpeg_fixtures.h"
#include "testing/png_fixtures.h"

namespace {

using namespace platform::image::fixtures;

// Smooth ramps, which compress well, with a different slope for each channel.
PngPicture ramp_picture(const PngFormat& format, std::uint32_t width, std::uint32_t height,
                        bool interlaced) {
  PngPicture picture;
  picture.width = width;
  picture.height = height;
  picture.color_type = format.color_type;
  picture.bit_depth = format.bit_depth;
  picture.interlaced = interlaced;
  const std::uint32_t levels = 1u << format.bit_depth;
  if (format.color_type == 3) {
    for (std::uint32_t i = 0; i < levels; ++i) {
      const auto v = static_cast<std::uint8_t>(i * 255 / (levels - 1));
      picture.palette.push_back({v, static_cast<std::uint8_t>(255 - v), 128});
    }
    picture.palette_alpha = {0, 255};
  }
  const int channels = channels_of(format.color_type);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      for (int c = 0; c < channels; ++c) {
        const std::uint32_t step = x * (c + 1) + y * (3 - c % 3);
        picture.samples.push_back(static_cast<std::uint16_t>(step * 997 % levels));
      }
    }
  }
  return picture;
}

std::vector<std::uint8_t> with_chunks_before_data(const std::vector<std::uint8_t>& png,
                                                  const std::vector<PngChunk>& extra) {
  std::vector<PngChunk> chunks = png_chunks(png);
  chunks.insert(chunks.begin() + 1, extra.begin(), extra.end());
  return png_from_chunks(chunks);
}

JpegPicture ramp_jpeg(JpegColour colour, std::uint32_t width, std::uint32_t height,
                      bool progressive) {
  JpegPicture picture;
  picture.width = width;
  picture.height = height;
  picture.colour = colour;
  picture.progressive = progressive;
  picture.quality = 75;
  const int components = components_of(colour);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      for (int c = 0; c < components; ++c) {
        picture.samples.push_back(static_cast<std::uint8_t>((x * 5 + y * 3 * (c + 1)) % 256));
      }
    }
  }
  return picture;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_decode_image_corpus <folder>\n");
    return 2;
  }
  const std::string folder = argv[1];
  const auto put = [&](const std::string& name, const std::vector<std::uint8_t>& bytes) {
    write_bytes(folder + "/" + name, bytes);
  };
  for (const PngFormat& format : kPngFormats) {
    for (const bool interlaced : {false, true}) {
      const std::string name = std::string(format.name) + (interlaced ? "_adam7" : "");
      put(name + "_1x1.png", encode_png(ramp_picture(format, 1, 1, interlaced)));
      put(name + "_9x5.png", encode_png(ramp_picture(format, 9, 5, interlaced)));
      put(name + "_40x27.png", encode_png(ramp_picture(format, 40, 27, interlaced)));
    }
  }
  const std::vector<std::uint8_t> rgb = encode_png(ramp_picture(kPngFormats[7], 12, 8, false));
  put("rgb8_text.png",
      with_chunks_before_data(rgb, {{"tEXt", {'k', 0, 'v'}}, {"iTXt", {'k', 0, 0, 0, 0, 0, 'v'}}}));
  put("rgb8_gamma_srgb.png",
      with_chunks_before_data(rgb, {{"gAMA", {0, 0, 0xB1, 0x8F}}, {"sRGB", {0}}}));
  put("flat_200x3.png", flat_png(200, 3));
  put("flat_70x70_adam7.png", flat_png(70, 70, true));

  for (const bool progressive : {false, true}) {
    const std::string kind = progressive ? "_progressive" : "";
    for (const auto& [name, colour] :
         {std::pair{"rgb", JpegColour::kRgb}, std::pair{"grey", JpegColour::kGrey},
          std::pair{"cmyk_adobe", JpegColour::kCmykAdobe},
          std::pair{"cmyk_plain", JpegColour::kCmykPlain}}) {
      put(std::string(name) + kind + "_8x8.jpg", encode_jpeg(ramp_jpeg(colour, 8, 8, progressive)));
      put(std::string(name) + kind + "_37x21.jpg",
          encode_jpeg(ramp_jpeg(colour, 37, 21, progressive)));
    }
  }
  put("flat_grey_100x40.jpg", flat_jpeg(100, 40));
  return 0;
}
