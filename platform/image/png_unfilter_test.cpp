#include "platform/image/png_unfilter.h"

#include <gtest/gtest.h>

#include <random>

namespace platform::image {
namespace {

// The vector code against the byte-at-a-time definition, for every filter type and pixel
// size, at widths around the vector's and with samples that wrap around.
TEST(PngUnfilter, VectorCodeMatchesTheDefinition) {
  std::mt19937 random(7);
  for (int bpp = 1; bpp <= 4; ++bpp) {
    for (std::uint8_t filter = 0; filter <= 4; ++filter) {
      for (std::size_t pixels = 1; pixels <= 40; ++pixels) {
        SCOPED_TRACE(testing::Message() << "filter " << int{filter} << ", " << bpp
                                        << " bytes a pixel, " << pixels << " pixels");
        const std::size_t bytes = pixels * static_cast<std::size_t>(bpp);
        std::vector<std::uint8_t> previous(bytes);
        std::vector<std::uint8_t> filtered(bytes);
        for (auto& byte : previous) byte = static_cast<std::uint8_t>(random());
        for (auto& byte : filtered) byte = static_cast<std::uint8_t>(random());
        std::vector<std::uint8_t> expected(bytes);
        std::vector<std::uint8_t> actual(bytes);
        ASSERT_TRUE(unfilter_row_portable(filter, bpp, previous.data(), filtered.data(),
                                          expected.data(), bytes));
        ASSERT_TRUE(
            unfilter_row(filter, bpp, previous.data(), filtered.data(), actual.data(), bytes));
        EXPECT_EQ(actual, expected);
      }
    }
  }
}

TEST(PngUnfilter, PaethPicksTheNeighbourTheDefinitionPicks) {
  // One pixel whose left, upper and upper-left neighbours tie in every way, in each lane.
  const std::vector<std::uint8_t> previous = {0, 10, 20, 30, 10, 10, 40, 250};
  const std::vector<std::uint8_t> filtered = {10, 20, 20, 250, 0, 0, 0, 0};
  for (int bpp : {3, 4}) {
    const std::size_t bytes = static_cast<std::size_t>(bpp) * 2;
    std::vector<std::uint8_t> expected(bytes);
    std::vector<std::uint8_t> actual(bytes);
    unfilter_row_portable(4, bpp, previous.data(), filtered.data(), expected.data(), bytes);
    unfilter_row(4, bpp, previous.data(), filtered.data(), actual.data(), bytes);
    EXPECT_EQ(actual, expected) << bpp;
  }
}

TEST(PngUnfilter, UnknownFilterTypesAreRefused) {
  const std::vector<std::uint8_t> row(12, 1);
  std::vector<std::uint8_t> out(12);
  for (int bpp : {1, 3, 4}) {
    EXPECT_FALSE(unfilter_row(5, bpp, row.data(), row.data(), out.data(), row.size()));
    EXPECT_FALSE(unfilter_row(255, bpp, row.data(), row.data(), out.data(), row.size()));
  }
}

TEST(PngRowUnfilter, EachRowBuildsOnTheOneBefore) {
  // Two rows of two grey pixels: the first row's sub filter, the second's up filter.
  PngRowUnfilter rows(2, 1);
  const std::uint8_t first[] = {1, 5, 3};
  const std::uint8_t second[] = {2, 1, 1};
  const std::uint8_t* out = rows.next(first);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(std::vector<std::uint8_t>(out, out + 2), (std::vector<std::uint8_t>{5, 8}));
  std::uint8_t given[2];
  EXPECT_EQ(rows.next(second, given), given);
  EXPECT_EQ(std::vector<std::uint8_t>(given, given + 2), (std::vector<std::uint8_t>{6, 9}));
  const std::uint8_t bad[] = {5, 0, 0};
  EXPECT_EQ(rows.next(bad), nullptr);
}

}  // namespace
}  // namespace platform::image
