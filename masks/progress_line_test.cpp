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
  const Case cases[] = {
      {0, 232, 0.0, 80, "máscaras: 0 de 232"},
      // 129 images left at 1030 a second: 0.13 s, shown as 1 s.
      {103, 232, 0.1, 80, "máscaras: 103 de 232, 1030,0/s, quedan 1 s"},
      {100, 229, 1.0, 80, "máscaras: 100 de 229, 100,0/s, quedan 2 s"},
      {1, 60, 1.0, 80, "máscaras: 1 de 60, 1,0/s, quedan 59 s"},
      {2, 121, 1.0, 80, "máscaras: 2 de 121, 2,0/s, quedan 1 min 0 s"},
      {1, 3602, 1.0, 80, "máscaras: 1 de 3602, 1,0/s, quedan 1 h 1 min"},
      // Shapes are chosen for the widest fields of a batch of 232: the full line for 52
      // columns, without the rate for 41, then without the time left, then without the word.
      {103, 232, 0.1, 52, "máscaras: 103 de 232, 1030,0/s, quedan 1 s"},
      {103, 232, 0.1, 51, "máscaras: 103 de 232, quedan 1 s"},
      {103, 232, 0.1, 41, "máscaras: 103 de 232, quedan 1 s"},
      {103, 232, 0.1, 40, "máscaras: 103 de 232"},
      {103, 232, 0.1, 21, "máscaras: 103 de 232"},
      {103, 232, 0.1, 20, "103 de 232"},
      {103, 232, 0.1, 11, "103 de 232"},
      // At 20 columns the word is left out from the start, not once the count has 3 digits.
      {0, 232, 0.0, 20, "0 de 232"},
      {99, 232, 1.0, 20, "99 de 232"},
      {100, 232, 1.0, 20, "100 de 232"},
      {0, 99, 0.0, 19, "máscaras: 0 de 99"},
      {103, 232, 0.1, 10, ""},
      {0, 51, 0.0, 10, "0 de 51"},
      {0, 51, 0.0, 9, ""},
      {0, 51, 0.0, 0, ""},
  };
  for (const Case& c : cases) {
    const std::string text = progress_text(c.done, c.total, c.elapsed_seconds, c.columns);
    EXPECT_EQ(text, c.text) << c.done << " of " << c.total << " at " << c.columns;
    if (!text.empty()) {
      EXPECT_LT(columns_of(text), c.columns) << text;
    }
  }
}

// What a text shows of the fields: the word, the rate, the time left, or nothing at all.
std::string shape_of(const std::string& text) {
  if (text.empty()) return "nothing";
  std::string shape = text.starts_with("máscaras: ") ? "word" : "count";
  if (text.find("/s") != std::string::npos) shape += ", rate";
  if (text.find(", quedan ") != std::string::npos) shape += ", left";
  return shape;
}

// At one width the line keeps its shape from the first image done to the last, whatever
// the count's digits, the rate's or those of the time left.
TEST(ProgressText, KeepsOneShapeAtEachWidthWhateverTheCount) {
  for (const std::size_t total : {9, 10, 99, 100, 232, 1000, 2500, 123456}) {
    for (std::size_t columns = 0; columns <= 90; ++columns) {
      std::string first;
      for (std::size_t done = 1; done < total; done = done < 12 ? done + 1 : done * 3 / 2) {
        // The rate goes from 1 to `total` a second, the time left from hours to a second.
        for (const double elapsed : {1.0, static_cast<double>(done) / 5000, 3600.0}) {
          const std::string text = progress_text(done, total, elapsed, columns);
          if (!text.empty()) {
            EXPECT_LT(columns_of(text), columns) << text;
          }
          const std::string shape = shape_of(text);
          if (first.empty()) first = shape;
          EXPECT_EQ(shape, first) << total << " at " << columns << ": " << text;
        }
      }
    }
  }
}

// The erasure of a line that takes `rows` rows, the cursor on the last.
std::string erasure_of(std::size_t rows) {
  std::string erasure = "\r\033[K";
  for (std::size_t row = 1; row < rows; ++row) erasure += "\033[A\033[K";
  return erasure;
}

TEST(ProgressErasure, ErasesEveryRowANarrowerTerminalGivesTheLine) {
  const struct {
    std::size_t drawn, columns, rows;
  } cases[] = {
      {0, 80, 1},  {45, 80, 1}, {45, 46, 1}, {45, 45, 1}, {46, 45, 2}, {45, 30, 2},
      {45, 23, 2}, {45, 22, 3}, {45, 15, 3}, {45, 1, 45}, {45, 0, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(progress_erasure(c.drawn, c.columns), erasure_of(c.rows))
        << c.drawn << " at " << c.columns;
  }
}

}  // namespace
