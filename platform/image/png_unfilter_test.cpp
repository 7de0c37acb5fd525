#include "platform/image/png_unfilter.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>

#include "testing/vector_paths.h"

namespace platform::image {
namespace {

using UnfilterOnEveryPath = testing_support::OnEveryPath;
PELMORA_ON_EVERY_PATH(UnfilterOnEveryPath, kUnfilterPaths);

std::vector<std::uint8_t> random_bytes(std::mt19937& random, std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
  return bytes;
}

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
        const std::vector<std::uint8_t> previous = random_bytes(random, bytes);
        std::vector<std::uint8_t> filtered = random_bytes(random, bytes);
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

// Each path, forced, against the definition: every filter type and pixel size,
// rows from one pixel to longer than a batch of the vector loops, and bytes that wrap.
TEST_P(UnfilterOnEveryPath, EachPathMatchesTheDefinition) {
  const system::VectorPath path = this->path();
  std::mt19937 random(11);
  for (int bpp = 1; bpp <= 4; ++bpp) {
    for (std::uint8_t filter = 0; filter <= 4; ++filter) {
      for (const std::size_t pixels : {1, 2, 3, 5, 17, 31, 64, 333, 1001}) {
        SCOPED_TRACE(testing::Message() << "filter " << int{filter} << ", " << bpp
                                        << " bytes a pixel, " << pixels << " pixels");
        const std::size_t bytes = pixels * static_cast<std::size_t>(bpp);
        const std::vector<std::uint8_t> previous = random_bytes(random, bytes);
        std::vector<std::uint8_t> filtered = random_bytes(random, bytes);
        // Every other row small filtered bytes, as in photos, where Paeth's neighbours
        // are close and its ties are many.
        if (pixels % 2 == 1) {
          for (auto& byte : filtered) byte = static_cast<std::uint8_t>(byte % 5 + 254);
        }
        std::vector<std::uint8_t> expected(bytes);
        std::vector<std::uint8_t> actual(bytes);
        ASSERT_TRUE(unfilter_row_portable(filter, bpp, previous.data(), filtered.data(),
                                          expected.data(), bytes));
        ASSERT_TRUE(unfilter_row(path, filter, bpp, previous.data(), filtered.data(), actual.data(),
                                 bytes));
        EXPECT_EQ(actual, expected);
      }
    }
  }
}

// Paeth for every left, upper and upper-left neighbour at once: rows of two pixels of four
// bytes, the second pixel's neighbours set through the first's filtered bytes.
TEST_P(UnfilterOnEveryPath, EachPathPicksPaethsNeighbourForEveryTriple) {
  const system::VectorPath path = this->path();
  int mismatches = 0;
  for (int upper_left = 0; upper_left < 256; ++upper_left) {
    for (int up = 0; up < 256; ++up) {
      for (int left = 0; left < 256; left += 4) {
        std::uint8_t previous[8];
        std::uint8_t filtered[8];
        for (int lane = 0; lane < 4; ++lane) {
          previous[lane] = static_cast<std::uint8_t>(upper_left);
          previous[4 + lane] = static_cast<std::uint8_t>(up);
          // The first pixel's predictor is its upper neighbour, having no left one.
          filtered[lane] = static_cast<std::uint8_t>(left + lane - upper_left);
          filtered[4 + lane] = static_cast<std::uint8_t>(up * 7 + lane);
        }
        std::uint8_t expected[8];
        std::uint8_t actual[8];
        unfilter_row_portable(4, 4, previous, filtered, expected, 8);
        unfilter_row(path, 4, 4, previous, filtered, actual, 8);
        if (std::memcmp(expected, actual, 8) != 0 && ++mismatches <= 5) {
          ADD_FAILURE() << "left " << left << ", up " << up << ", upper left " << upper_left;
        }
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
}

// Two rows at once against the definition on each in turn: every pair of filter types,
// rows shorter and longer than the lower row's lag.
TEST_P(UnfilterOnEveryPath, TwoRowsAtOnceMatchTheDefinition) {
  const system::VectorPath path = this->path();
  std::mt19937 random(13);
  for (int bpp = 1; bpp <= 4; ++bpp) {
    for (std::uint8_t filter = 0; filter <= 4; ++filter) {
      for (std::uint8_t filter_below = 0; filter_below <= 4; ++filter_below) {
        for (const std::size_t pixels : {1, 7, 8, 9, 10, 16, 17, 40, 333}) {
          SCOPED_TRACE(testing::Message()
                       << "filters " << int{filter} << " and " << int{filter_below} << ", " << bpp
                       << " bytes a pixel, " << pixels << " pixels");
          const std::size_t bytes = pixels * static_cast<std::size_t>(bpp);
          std::vector<std::uint8_t> previous(bytes);
          std::vector<std::uint8_t> filtered(2 * bytes);
          for (auto& byte : previous) byte = static_cast<std::uint8_t>(random());
          for (auto& byte : filtered) {
            byte = static_cast<std::uint8_t>(pixels % 2 == 1 ? random() % 5 + 254 : random());
          }
          std::vector<std::uint8_t> expected(2 * bytes);
          std::vector<std::uint8_t> actual(2 * bytes);
          ASSERT_TRUE(unfilter_row_portable(filter, bpp, previous.data(), filtered.data(),
                                            expected.data(), bytes));
          ASSERT_TRUE(unfilter_row_portable(filter_below, bpp, expected.data(),
                                            filtered.data() + bytes, expected.data() + bytes,
                                            bytes));
          ASSERT_TRUE(unfilter_two_rows(path, filter, filter_below, bpp, previous.data(),
                                        filtered.data(), actual.data(), filtered.data() + bytes,
                                        actual.data() + bytes, bytes));
          EXPECT_EQ(actual, expected);
        }
      }
    }
  }
}

// Four rows at once against the definition on each in turn: every four filter types,
// rows shorter and longer than the three lags of the lower rows.
TEST_P(UnfilterOnEveryPath, FourRowsAtOnceMatchTheDefinition) {
  const system::VectorPath path = this->path();
  std::mt19937 random(17);
  for (int bpp = 1; bpp <= 4; ++bpp) {
    for (int filters = 0; filters < 5 * 5 * 5 * 5; ++filters) {
      for (const std::size_t pixels : {1, 8, 23, 24, 25, 26, 41, 333}) {
        const std::size_t bytes = pixels * static_cast<std::size_t>(bpp);
        std::vector<std::uint8_t> previous(bytes);
        std::vector<std::uint8_t> filtered(4 * (bytes + 1));
        for (auto& byte : previous) byte = static_cast<std::uint8_t>(random());
        for (auto& byte : filtered) {
          byte = static_cast<std::uint8_t>(pixels % 2 == 1 ? random() % 5 + 254 : random());
        }
        for (int r = 0, f = filters; r < 4; ++r, f /= 5) {
          filtered[static_cast<std::size_t>(r) * (bytes + 1)] = static_cast<std::uint8_t>(f % 5);
        }
        std::vector<std::uint8_t> expected(4 * bytes);
        const std::uint8_t* above = previous.data();
        for (std::size_t r = 0; r < 4; ++r) {
          const std::uint8_t* const row = filtered.data() + r * (bytes + 1);
          ASSERT_TRUE(unfilter_row_portable(row[0], bpp, above, row + 1,
                                            expected.data() + r * bytes, bytes));
          above = expected.data() + r * bytes;
        }
        // The rows one after another, as in the working copy, where a store past a row
        // would show in the next.
        std::vector<std::uint8_t> actual(4 * bytes);
        std::uint8_t* const out[4] = {actual.data(), actual.data() + bytes,
                                      actual.data() + 2 * bytes, actual.data() + 3 * bytes};
        ASSERT_TRUE(unfilter_four_rows(path, bpp, previous.data(), filtered.data(), out, bytes));
        if (actual != expected) {
          ADD_FAILURE() << "filters " << filters % 5 << filters / 5 % 5 << filters / 25 % 5
                        << filters / 125 << ", " << bpp << " bytes a pixel, " << pixels
                        << " pixels";
          return;
        }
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

TEST(PngRowUnfilter, SeveralRowsAtOnceGiveWhatOneAtATimeGive) {
  // Rows of 30 pixels of 3 bytes, mostly Paeth, taken one, two, four, four, one at a time,
  // in buffers of its own and given ones.
  const std::size_t row_bytes = 90;
  std::mt19937 random(5);
  std::vector<std::uint8_t> filtered(12 * (row_bytes + 1));
  for (std::size_t y = 0; y < 12; ++y) {
    for (std::size_t i = 0; i <= row_bytes; ++i) {
      filtered[y * (row_bytes + 1) + i] = static_cast<std::uint8_t>(random());
    }
    filtered[y * (row_bytes + 1)] = static_cast<std::uint8_t>(y % 5 == 2 ? 1 : 4);
  }
  PngRowUnfilter one(row_bytes, 3);
  std::vector<std::vector<std::uint8_t>> expected;
  for (std::size_t y = 0; y < 12; ++y) {
    const std::uint8_t* row = one.next(filtered.data() + y * (row_bytes + 1));
    ASSERT_NE(row, nullptr);
    expected.emplace_back(row, row + row_bytes);
  }
  for (const bool given : {false, true}) {
    SCOPED_TRACE(given);
    PngRowUnfilter two(row_bytes, 3);
    std::vector<std::uint8_t> out(12 * row_bytes);
    for (std::size_t y = 0; y < 12;) {
      std::uint8_t* const into = given ? out.data() + y * row_bytes : nullptr;
      const std::uint8_t* const at = filtered.data() + y * (row_bytes + 1);
      if (y == 3 || y == 7) {
        std::array<std::uint8_t*, 4> outs{};
        if (given) outs = {into, into + row_bytes, into + 2 * row_bytes, into + 3 * row_bytes};
        const auto rows = two.next_four(at, outs);
        for (std::size_t r = 0; r < 4; ++r) {
          ASSERT_NE(rows[r], nullptr);
          EXPECT_EQ(std::vector<std::uint8_t>(rows[r], rows[r] + row_bytes), expected[y + r])
              << y + r;
        }
        y += 4;
        continue;
      }
      if (y % 3 == 0 || y == 11) {
        const std::uint8_t* row = two.next(at, into);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(std::vector<std::uint8_t>(row, row + row_bytes), expected[y]) << y;
        ++y;
        continue;
      }
      const auto rows = two.next_two(at, into, given ? into + row_bytes : nullptr);
      ASSERT_NE(rows.first, nullptr);
      ASSERT_NE(rows.second, nullptr);
      EXPECT_EQ(std::vector<std::uint8_t>(rows.first, rows.first + row_bytes), expected[y]) << y;
      EXPECT_EQ(std::vector<std::uint8_t>(rows.second, rows.second + row_bytes), expected[y + 1])
          << y + 1;
      y += 2;
    }
  }
  PngRowUnfilter bad(row_bytes, 3);
  std::vector<std::uint8_t> unknown(filtered.begin(), filtered.begin() + 2 * (row_bytes + 1));
  unknown[row_bytes + 1] = 5;
  EXPECT_EQ(bad.next_two(unknown.data()).second, nullptr);
}

}  // namespace
}  // namespace platform::image
