/*
 * Encodes RGBA pixels in memory, then reads the result back through the test reader and also walks
 * its chunks. Refused images are checked by their sizes alone.
 */
#include "platform/image/encode_rgba_png.h"

#include <gtest/gtest.h>

#include <random>

#include "testing/png_file.h"
#include "testing/png_fixtures.h"
#include "testing/temp_dir.h"

namespace platform::image {
namespace {

namespace fixtures = testing_support::fixtures;

TEST(EncodeRgbaPng, KeepsEveryPixelAndAlphaAsGiven) {
  for (const auto& [width, height] : {std::pair{1u, 1u}, std::pair{17u, 5u}, std::pair{64u, 64u}}) {
    SCOPED_TRACE(testing::Message() << width << " x " << height);
    // Seeded by the width, so each size has its own pixels, the same on every run.
    std::mt19937 random(width);
    std::vector<std::uint8_t> rgba(std::size_t{width} * height * 4);
    for (auto& value : rgba) value = static_cast<std::uint8_t>(random());
    rgba[3] = 0;  // a fully transparent pixel keeps its colour: alpha is straight
    const Expected<std::vector<std::uint8_t>> png =
        encode_rgba_png(RgbaImage{static_cast<int>(width), static_cast<int>(height), rgba});
    ASSERT_TRUE(png);

    testing_support::TempDir dir;
    fixtures::write_bytes(dir / "emoji.png", *png);
    const auto decoded = testing_support::read_png(dir / "emoji.png");
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, width);
    EXPECT_EQ(decoded->height, height);
    // 6 is the PNG colour type for RGB with alpha.
    EXPECT_EQ(decoded->color_type, 6);
    EXPECT_EQ(decoded->bit_depth, 8);
    EXPECT_EQ(decoded->pixels, rgba);

    std::vector<std::string> types;
    for (const auto& chunk : fixtures::png_chunks(*png)) {
      // Neighbouring chunks of one type count once, so the data may be split over several IDATs,
      // but any additional kind of chunk fails the comparison.
      if (types.empty() || types.back() != chunk.type) types.push_back(chunk.type);
    }
    EXPECT_EQ(types, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
  }
}

TEST(EncodeRgbaPng, RefusesAnImageItsPixelsDoNotFill) {
  const std::vector<std::uint8_t> pixel = {1, 2, 3, 4};
  // The sides are wrong in sign or the byte count is too small or too large. For -1 x -1, signed
  // multiplication would give 4 bytes, just what `pixel` holds, so the product alone cannot reveal
  // it.
  for (const RgbaImage& image :
       {RgbaImage{1, 1, {}}, RgbaImage{0, 1, pixel}, RgbaImage{1, 0, pixel},
        RgbaImage{-1, -1, pixel}, RgbaImage{2, 1, pixel}, RgbaImage{1, 1, {1, 2, 3, 4, 5}}}) {
    SCOPED_TRACE(testing::Message() << image.width << " x " << image.height << ", "
                                    << image.pixels.size() << " bytes");
    EXPECT_FALSE(encode_rgba_png(image));
  }
  // The same four bytes pass with proper sides, so the refusals above are due to the sizes.
  EXPECT_TRUE(encode_rgba_png(RgbaImage{1, 1, pixel}));
}

}  // namespace
}  // namespace platform::image
