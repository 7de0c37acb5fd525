#include "platform/image/area_average.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

namespace platform::image {
namespace {

// Each target pixel straight from the definition: source pixel (i, j) covers
// [i tw, (i+1) tw) x [j th, (j+1) th) and target pixel (x, y) covers
// [x sw, (x+1) sw) x [y sh, (y+1) sh); the mean weighs each by the area they share.
std::vector<std::uint8_t> reference_average(const std::vector<std::uint16_t>& values,
                                            std::int64_t sw, std::int64_t sh, int tw, int th,
                                            std::uint64_t full_scale_divisor) {
  const auto overlap = [](std::int64_t a0, std::int64_t a1, std::int64_t b0, std::int64_t b1) {
    return std::max<std::int64_t>(0, std::min(a1, b1) - std::max(a0, b0));
  };
  std::vector<std::uint8_t> out;
  for (int y = 0; y < th; ++y) {
    for (int x = 0; x < tw; ++x) {
      std::uint64_t sum = 0;
      // Only the source pixels near the target one can overlap it.
      for (std::int64_t j = y * sh / th; j <= std::min(sh - 1, (y + 1) * sh / th); ++j) {
        const std::int64_t wy = overlap(j * th, (j + 1) * th, y * sh, (y + 1) * sh);
        for (std::int64_t i = x * sw / tw; i <= std::min(sw - 1, (x + 1) * sw / tw); ++i) {
          const std::int64_t wx = overlap(i * tw, (i + 1) * tw, x * sw, (x + 1) * sw);
          sum += values[j * sw + i] * static_cast<std::uint64_t>(wx * wy);
        }
      }
      const std::uint64_t area = static_cast<std::uint64_t>(sw * sh) * full_scale_divisor;
      out.push_back(static_cast<std::uint8_t>((sum + area / 2) / area));
    }
  }
  return out;
}

struct Shrink {
  std::int64_t source_width, source_height;
  int target_width, target_height;
};

class AreaAverageTest : public ::testing::TestWithParam<Shrink> {};

// Grey values given as bytes in every layout a decoder hands over: the same means come
// out, whatever the sample size, the channel count or what is in the alpha channel.
TEST_P(AreaAverageTest, MatchesTheDefinitionInEveryLayout) {
  const Shrink shrink = GetParam();
  const std::int64_t pixels = shrink.source_width * shrink.source_height;
  std::mt19937 random(7);
  std::vector<std::uint16_t> grey(static_cast<std::size_t>(pixels));
  for (auto& value : grey) value = static_cast<std::uint16_t>(random() % 256);
  const std::vector<std::uint8_t> expected =
      reference_average(grey, shrink.source_width, shrink.source_height, shrink.target_width,
                        shrink.target_height, 1);

  for (int samples_per_pixel = 1; samples_per_pixel <= 4; ++samples_per_pixel) {
    for (const bool sixteen_bit : {false, true}) {
      SCOPED_TRACE(testing::Message() << samples_per_pixel << " samples, 16-bit " << sixteen_bit);
      const RowLayout layout{samples_per_pixel, samples_per_pixel >= 3, sixteen_bit};
      const int colours = layout.colour ? 3 : 1;
      AreaAverage average(shrink.source_width, shrink.source_height, shrink.target_width,
                          shrink.target_height, layout, true);
      std::vector<std::uint16_t> row16(static_cast<std::size_t>(shrink.source_width) *
                                       samples_per_pixel);
      std::vector<std::uint8_t> row8(row16.size());
      for (std::int64_t y = 0; y < shrink.source_height; ++y) {
        for (std::int64_t x = 0; x < shrink.source_width; ++x) {
          const std::uint16_t value = grey[y * shrink.source_width + x];
          for (int s = 0; s < samples_per_pixel; ++s) {
            const bool alpha = s >= colours;
            const auto sample = alpha ? static_cast<std::uint16_t>(random()) : value;
            row16[x * samples_per_pixel + s] = static_cast<std::uint16_t>(sample * 257);
            row8[x * samples_per_pixel + s] = static_cast<std::uint8_t>(sample);
          }
        }
        average.add_row(y, sixteen_bit ? static_cast<const void*>(row16.data()) : row8.data());
      }
      const RgbImage image = average.finish();
      ASSERT_EQ(image.width, shrink.target_width);
      ASSERT_EQ(image.height, shrink.target_height);
      for (std::size_t i = 0; i < expected.size(); ++i) {
        ASSERT_EQ(image.pixels[3 * i], expected[i]) << "pixel " << i;
        ASSERT_EQ(image.pixels[3 * i + 1], expected[i]) << "pixel " << i;
        ASSERT_EQ(image.pixels[3 * i + 2], expected[i]) << "pixel " << i;
      }
    }
  }
}

// Rows split the way an interlaced decoder delivers them (passes, out of order, each
// with only its own pixels) add up to the same image as rows in order.
TEST_P(AreaAverageTest, RowsInPiecesAndOutOfOrderGiveTheSameImage) {
  const Shrink shrink = GetParam();
  std::mt19937 random(11);
  std::vector<std::uint8_t> rgb(
      static_cast<std::size_t>(shrink.source_width * shrink.source_height) * 3);
  for (auto& value : rgb) value = static_cast<std::uint8_t>(random());
  const std::size_t row_bytes = static_cast<std::size_t>(shrink.source_width) * 3;

  AreaAverage in_order(shrink.source_width, shrink.source_height, shrink.target_width,
                       shrink.target_height, {3, true, false}, true);
  for (std::int64_t y = 0; y < shrink.source_height; ++y) in_order.add_row(y, &rgb[y * row_bytes]);

  AreaAverage in_pieces(shrink.source_width, shrink.source_height, shrink.target_width,
                        shrink.target_height, {3, true, false}, false);
  std::vector<std::uint8_t> piece(row_bytes);
  for (const int phase : {1, 0}) {  // odd columns of every row first, from the bottom
    for (std::int64_t y = shrink.source_height - 1; y >= 0; --y) {
      std::fill(piece.begin(), piece.end(), 0);
      for (std::int64_t x = phase; x < shrink.source_width; x += 2) {
        std::memcpy(&piece[x * 3], &rgb[y * row_bytes + x * 3], 3);
      }
      in_pieces.add_row(y, piece.data());
    }
  }
  EXPECT_EQ(in_order.finish().pixels, in_pieces.finish().pixels);
}

INSTANTIATE_TEST_SUITE_P(Sizes, AreaAverageTest,
                         ::testing::Values(Shrink{5, 1, 2, 1}, Shrink{1, 7, 1, 3},
                                           Shrink{13, 11, 13, 11}, Shrink{100, 37, 7, 3},
                                           Shrink{300, 1, 1, 1}, Shrink{64, 48, 63, 47},
                                           Shrink{1537, 1025, 1024, 683}, Shrink{2, 1000, 1, 3}));

// Sizes where the column and row tables take every shape: equal sides, a sliver of a
// shrink, whole and fractional ratios, a column or row that spans many source pixels, and
// the longest sides there are.
class RandomSamplesTest : public ::testing::TestWithParam<Shrink> {};

// Independent random samples in every channel (alpha included) and every layout, rows in
// order and in shuffled pieces: each channel's mean is the definition's, to the byte.
TEST_P(RandomSamplesTest, EveryLayoutAndRowOrderGivesTheDefinitionsMeans) {
  const Shrink shrink = GetParam();
  const auto width = static_cast<std::size_t>(shrink.source_width);
  const auto height = static_cast<std::size_t>(shrink.source_height);
  std::mt19937 random(13);
  for (int samples_per_pixel = 1; samples_per_pixel <= 4; ++samples_per_pixel) {
    for (const bool sixteen_bit : {false, true}) {
      const RowLayout layout{samples_per_pixel, samples_per_pixel >= 3, sixteen_bit};
      const int colours = layout.colour ? 3 : 1;
      const auto spp = static_cast<std::size_t>(samples_per_pixel);
      std::vector<std::uint16_t> samples(width * height * spp);
      for (auto& sample : samples)
        sample = static_cast<std::uint16_t>(random() >> (sixteen_bit ? 16 : 24));
      std::vector<std::uint8_t> expected(static_cast<std::size_t>(shrink.target_width) *
                                         shrink.target_height * 3);
      for (int c = 0; c < 3; ++c) {
        std::vector<std::uint16_t> plane(width * height);
        const std::size_t channel = colours == 3 ? static_cast<std::size_t>(c) : 0;
        for (std::size_t i = 0; i < plane.size(); ++i) plane[i] = samples[i * spp + channel];
        const std::vector<std::uint8_t> means =
            reference_average(plane, shrink.source_width, shrink.source_height, shrink.target_width,
                              shrink.target_height, sixteen_bit ? 257 : 1);
        for (std::size_t i = 0; i < means.size(); ++i) expected[3 * i + c] = means[i];
      }
      // Rows as the decoder hands them over: bytes, or 16-bit samples in host order.
      const auto row_of = [&](const std::uint16_t* values, std::vector<std::uint8_t>& bytes) {
        const std::size_t count = width * spp;
        bytes.resize(count * (sixteen_bit ? 2 : 1));
        for (std::size_t i = 0; i < count; ++i) {
          if (sixteen_bit) {
            std::memcpy(&bytes[2 * i], &values[i], 2);
          } else {
            bytes[i] = static_cast<std::uint8_t>(values[i]);
          }
        }
        return static_cast<const void*>(bytes.data());
      };
      std::vector<std::uint8_t> bytes;

      SCOPED_TRACE(testing::Message() << samples_per_pixel << " samples, 16-bit " << sixteen_bit);
      AreaAverage in_order(shrink.source_width, shrink.source_height, shrink.target_width,
                           shrink.target_height, layout, true);
      for (std::size_t y = 0; y < height; ++y) {
        in_order.add_row(static_cast<std::int64_t>(y), row_of(&samples[y * width * spp], bytes));
      }
      EXPECT_EQ(in_order.finish().pixels, expected) << "rows in order";

      // Every row in two pieces, each pixel in one of them at random, all pieces shuffled.
      std::vector<std::pair<std::size_t, std::vector<std::uint16_t>>> pieces;
      for (std::size_t y = 0; y < height; ++y) {
        std::vector<std::uint16_t> one(width * spp);
        std::vector<std::uint16_t> other(width * spp);
        for (std::size_t x = 0; x < width; ++x) {
          auto& piece = random() % 2 != 0 ? one : other;
          std::copy_n(&samples[(y * width + x) * spp], spp, &piece[x * spp]);
        }
        pieces.emplace_back(y, std::move(one));
        pieces.emplace_back(y, std::move(other));
      }
      std::shuffle(pieces.begin(), pieces.end(), random);
      AreaAverage in_pieces(shrink.source_width, shrink.source_height, shrink.target_width,
                            shrink.target_height, layout, false);
      for (const auto& [y, piece] : pieces) {
        in_pieces.add_row(static_cast<std::int64_t>(y), row_of(piece.data(), bytes));
      }
      EXPECT_EQ(in_pieces.finish().pixels, expected) << "rows in pieces";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ratios, RandomSamplesTest,
    ::testing::Values(Shrink{1, 1, 1, 1}, Shrink{2, 3, 1, 1}, Shrink{13, 11, 13, 11},
                      Shrink{7, 5, 7, 3}, Shrink{7, 5, 3, 5}, Shrink{101, 103, 100, 102},
                      Shrink{1126, 7, 1024, 6}, Shrink{125, 100, 100, 80}, Shrink{200, 31, 100, 15},
                      Shrink{250, 50, 100, 20}, Shrink{400, 300, 100, 75}, Shrink{730, 73, 100, 10},
                      Shrink{97, 89, 31, 53}, Shrink{300, 2, 7, 1}, Shrink{65535, 1, 1, 1},
                      Shrink{65535, 1, 1024, 1}, Shrink{65535, 2, 65534, 1},
                      Shrink{65535, 1, 65535, 1}, Shrink{1, 65535, 1, 1000}));

// Up to 257 whole rows of bytes are summed in 16 bits before they are weighed; white rows
// show whether they overflow, right at that bound and past it.
TEST(AreaAverage, ManyWhiteRowsWithinATargetRowStayWhite) {
  for (const std::int64_t rows_per_target_row : {256, 257, 258, 1000}) {
    SCOPED_TRACE(rows_per_target_row);
    const std::int64_t height = 2 * rows_per_target_row;
    AreaAverage average(3, height, 1, 2, {3, true, false}, true);
    const std::vector<std::uint8_t> white(9, 255);
    for (std::int64_t y = 0; y < height; ++y) average.add_row(y, white.data());
    EXPECT_EQ(average.finish().pixels, std::vector<std::uint8_t>(6, 255));
  }
}

// Decoding straight into the working copy is offered only where the copy is the source
// row as it comes, and gives the same image as handing rows over.
TEST(AreaAverage, OffersItsOwnRowsOnlyForUnshrunkRgbBytesInOrder) {
  EXPECT_EQ(AreaAverage(4, 3, 2, 2, {3, true, false}, true).row_in_place(0), nullptr);
  EXPECT_EQ(AreaAverage(4, 3, 4, 3, {3, true, false}, false).row_in_place(0), nullptr);
  EXPECT_EQ(AreaAverage(4, 3, 4, 3, {4, true, false}, true).row_in_place(0), nullptr);
  EXPECT_EQ(AreaAverage(4, 3, 4, 3, {3, true, true}, true).row_in_place(0), nullptr);

  std::mt19937 random(5);
  std::vector<std::uint8_t> rgb(4 * 3 * 3);
  for (auto& value : rgb) value = static_cast<std::uint8_t>(random());
  AreaAverage average(4, 3, 4, 3, {3, true, false}, true);
  for (std::int64_t y = 0; y < 3; ++y) {
    std::uint8_t* row = average.row_in_place(y);
    ASSERT_NE(row, nullptr);
    std::memcpy(row, &rgb[static_cast<std::size_t>(y) * 12], 12);
    average.add_row(y, row);
  }
  EXPECT_EQ(average.finish().pixels, rgb);
}

TEST(AreaAverage, WeighsPixelsAtTheBordersByTheirShare) {
  // Two target pixels over five source pixels: each covers two and a half.
  const std::uint8_t row[5] = {0, 0, 100, 200, 200};
  AreaAverage average(5, 1, 2, 1, {1, false, false}, true);
  average.add_row(0, row);
  const RgbImage image = average.finish();
  EXPECT_EQ(image.pixels, (std::vector<std::uint8_t>{20, 20, 20, 180, 180, 180}));
}

TEST(AreaAverage, RoundsSixteenBitSamplesToTheNearestByte) {
  // 0xFF00 is 254.0 in bytes, where its high byte says 255; 0x0081 is 0.502, where the
  // high byte says 0 and the low byte 129.
  const std::uint16_t row[4] = {0xFF00, 0xFFFF, 0x0081, 0x0080};
  AreaAverage average(4, 1, 4, 1, {1, false, true}, true);
  average.add_row(0, row);
  const RgbImage image = average.finish();
  EXPECT_EQ(image.pixels,
            (std::vector<std::uint8_t>{254, 254, 254, 255, 255, 255, 1, 1, 1, 0, 0, 0}));
}

}  // namespace
}  // namespace platform::image
