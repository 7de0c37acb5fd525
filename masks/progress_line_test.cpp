/*
 * Runs progress_text over a table of counts, times and widths, checking the exact text and,
 * separately, that it leaves the last column free.
 */
#include "masks/progress_line.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

struct Case {
  std::size_t done;
  std::size_t total;
  double elapsed_seconds;
  std::size_t columns;
  std::string text;
};

// Counts the bytes that do not continue a UTF-8 character: "máscaras: 103 de 232" is 21 bytes but
// 20 columns, so it needs a width of 21.
std::size_t columns_of(const std::string& text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char byte) {
    return (static_cast<unsigned char>(byte) & 0xC0) != 0x80;
  }));
}

TEST(ProgressText, FitsBeforeTheLastColumnAndNeverSaysNoTimeLeft) {
  // Time left is rounded up before it is split into units: 119 images at 2 a second take 59.5 s,
  // hence 60 s and "1 min 0 s"; 3601 s become 61 minutes, "1 h 1 min".
  const Case cases[] = {
      {0, 232, 0.0, 80, "máscaras: 0 de 232"},
      // 129 images left at 1030 a second: 0.13 s, shown as 1 s.
      {103, 232, 0.1, 80, "máscaras: 103 de 232, 1030,0/s, quedan 1 s"},
      {100, 229, 1.0, 80, "máscaras: 100 de 229, 100,0/s, quedan 2 s"},
      {1, 60, 1.0, 80, "máscaras: 1 de 60, 1,0/s, quedan 59 s"},
      {2, 121, 1.0, 80, "máscaras: 2 de 121, 2,0/s, quedan 1 min 0 s"},
      {1, 3602, 1.0, 80, "máscaras: 1 de 3602, 1,0/s, quedan 1 h 1 min"},
      // The full line takes 42 columns; then the rate goes, then the name, then all.
      {103, 232, 0.1, 43, "máscaras: 103 de 232, 1030,0/s, quedan 1 s"},
      {103, 232, 0.1, 42, "máscaras: 103 de 232, quedan 1 s"},
      {103, 232, 0.1, 33, "máscaras: 103 de 232, quedan 1 s"},
      {103, 232, 0.1, 32, "máscaras: 103 de 232"},
      {103, 232, 0.1, 21, "máscaras: 103 de 232"},
      {103, 232, 0.1, 20, "103 de 232"},
      {103, 232, 0.1, 11, "103 de 232"},
      {103, 232, 0.1, 10, ""},
      {0, 51, 0.0, 10, "0 de 51"},
      {0, 51, 0.0, 9, ""},
      {0, 51, 0.0, 0, ""},
  };
  for (const Case& c : cases) {
    const std::string text = progress_text(c.done, c.total, c.elapsed_seconds, c.columns);
    EXPECT_EQ(text, c.text) << c.done << " of " << c.total << " at " << c.columns;
    // An empty text takes 0 columns, which is not less than the width of 0 in the last case.
    if (!text.empty()) {
      EXPECT_LT(columns_of(text), c.columns) << text;
    }
  }
}

}  // namespace
