#pragma once

// JPEG fixtures for the tests, written with libjpeg itself.

#include <cstdint>
#include <string>
#include <vector>

namespace testing_support::fixtures {

enum class JpegColour { grey, rgb, cmyk_adobe, cmyk_plain };

// Samples a pixel as stored: 1 (grey), 3 (RGB) or 4 (CMYK).
int components_of(JpegColour colour);

struct JpegPicture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  JpegColour colour = JpegColour::rgb;
  // Interleaved samples as stored, components_of(colour) a pixel. Adobe CMYK is stored
  // inverted (255 = no ink), as Adobe's writers do.
  std::vector<std::uint8_t> samples;
  bool progressive = false;
  // With `progressive`, when above 0: exactly this many scans, each coefficient of each
  // component in scans of its own, refined a bit at a time as far as needed. From
  // 1 + 63 x components to 1 + 63 x 11 x components.
  int scans = 0;
  int quality = 100;
};

// The encoded file; aborts when libjpeg fails.
std::vector<std::uint8_t> encode_jpeg(const JpegPicture& picture);

}  // namespace testing_support::fixtures
