/*
 * Checks lay_out with real fonts: the sizes it refuses, line heights, wrapping, the limit on a
 * paragraph's width and right-to-left alignment. Exact heights and widths are not written down but
 * measured from a layout of one glyph and multiplied, which keeps the tests independent of the
 * font that "sans-serif" stands for. The emoji cases name Noto Color Emoji and expect its metrics.
 */
#include "platform/text/layout.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace platform::text {
namespace {

const std::string kEmoji = "\U0001F600";

TEST(LayOut, RefusesSizesPangoCannotHold) {
  // 1e-5 px is about 0.01 of a Pango unit, less than the one unit required, and NaN fails any
  // comparison. 131072 px is 2^27 units, which times the headroom of 16 makes 2^31, one more than
  // an int holds.
  for (const double px :
       {0.0, -1.0, 1e-5, std::nan(""), std::numeric_limits<double>::infinity(), 131072.0, 1e9}) {
    EXPECT_FALSE(lay_out(kEmoji, Font{"Noto Color Emoji", px}, 10000)) << px;
  }
}

TEST(LayOut, TakesSizesUpToWhatCairoDrawsAsGlyphs) {
  EXPECT_TRUE(lay_out(kEmoji, Font{"Noto Color Emoji", kMaxFontPx}, 10000));
  EXPECT_FALSE(lay_out(kEmoji, Font{"Noto Color Emoji", kMaxFontPx + 1}, 10000));
}

TEST(LayOut, EmptyLinesAreAsTallAsLinesOfGlyphs) {
  struct Face {
    std::string family;
    std::string glyph;  // one of the family's own
  };
  for (const Face& face : {Face{"Noto Color Emoji", kEmoji}, Face{"sans-serif", "a"}}) {
    const std::string& g = face.glyph;
    // Each text comes with its number of lines. A line feed at the end opens one more, empty line,
    // so "\n" counts as 2.
    const std::vector<std::pair<std::string, int>> cases = {
        {"", 1}, {"\n", 2}, {"\n\n\n", 4}, {g + "\n", 2}, {"\n" + g, 2}, {g + "\n\n" + g, 3}};
    // An empty line whose height grew with the square of the size could still agree with a line of
    // glyphs at one size, so several are tried.
    for (const double px : {10.0, 160.0, 1000.0, 3000.0}) {
      const auto one = lay_out(g, Font{face.family, px}, 10000);
      ASSERT_TRUE(one) << face.family << " " << px;
      for (const auto& [text, lines] : cases) {
        const auto layout = lay_out(text, Font{face.family, px}, 10000);
        ASSERT_TRUE(layout) << text;
        EXPECT_DOUBLE_EQ(layout->logical().height, lines * one->logical().height)
            << face.family << " " << px << " " << text;
      }
    }
  }
}

TEST(LayOut, MeasuresUnroundedLogicalExtents) {
  const auto layout = lay_out(kEmoji, Font{"Noto Color Emoji", 160}, 10000);
  ASSERT_TRUE(layout);
  const Box& box = layout->logical();
  EXPECT_EQ(box.x, 0);
  EXPECT_EQ(box.y, 0);
  EXPECT_GT(box.width, 150);
  EXPECT_GT(box.height, 150);
  // A fractional width shows that the extents were not rounded to whole pixels.
  EXPECT_NE(box.width, std::floor(box.width));
}

TEST(LayOut, LineFeedStartsANewLine) {
  const auto one = lay_out(kEmoji, Font{"Noto Color Emoji", 64}, 10000);
  const auto two = lay_out(kEmoji + "\n" + kEmoji, Font{"Noto Color Emoji", 64}, 10000);
  ASSERT_TRUE(one && two);
  EXPECT_DOUBLE_EQ(two->logical().height, 2 * one->logical().height);
  // The box is as wide as its widest line, not as the lines added up.
  EXPECT_DOUBLE_EQ(two->logical().width, one->logical().width);
}

TEST(LayOut, WrapsWordsAndBreaksLongOnesBetweenCharacters) {
  const Font font{"sans-serif", 20};
  // The second text has no spaces, so it can fit only by breaking inside the word.
  for (const std::string text : {"word word word word word word", "wordwordwordwordwordword"}) {
    const auto wrapped = lay_out(text, font, 100);
    const auto line = lay_out("word", font, 100);
    ASSERT_TRUE(wrapped && line) << text;
    EXPECT_LE(wrapped->logical().width, 100) << text;
    EXPECT_GE(wrapped->logical().height, 2 * line->logical().height) << text;
  }
}

// How many of one glyph fill a line of `wrap` px, and the height of a line of them.
struct Fill {
  long per_line;
  double line_height;
  double glyph_width;
};

Fill fill(const std::string& glyph, const Font& font, double wrap) {
  const auto one = lay_out(glyph, font, wrap);
  // ASSERT_TRUE returns without a value and so cannot be used in a function that returns a Fill;
  // the failure is recorded here and a placeholder returned.
  EXPECT_TRUE(one);
  if (!one) return {1, 0, 0};
  const Box& box = one->logical();
  // A glyph 96 px wide fits 104 times into 10000 px, taking 9984; the part of a glyph left over
  // does not count.
  return {static_cast<long>(std::floor(wrap / box.width)), box.height, box.width};
}

TEST(LayOut, BreaksALongWordAtTheWidthWithoutAHyphen) {
  const Font font{"sans-serif", 64};
  const Fill a = fill("a", font, 10000);
  const auto wrapped = lay_out(std::string(300, 'a'), font, 10000);
  ASSERT_TRUE(wrapped);
  // The two lines expected below need more than one line's worth of glyphs and no more than two,
  // so per_line must lie between 150 and 299.
  ASSERT_LT(a.per_line, 300);
  // The widest line is full of whole glyphs and nothing else; an added hyphen would change this
  // width.
  EXPECT_DOUBLE_EQ(wrapped->logical().width, a.per_line * a.glyph_width);
  EXPECT_DOUBLE_EQ(wrapped->logical().height, 2 * a.line_height);
}

TEST(LayOut, WrapsParagraphsUpToWhatPangoUnitsHold) {
  // A paragraph's width before wrapping must fit Pango's int units: 2^31 / 1024 px.
  const Font font{"sans-serif", 160};
  const Fill a = fill("a", font, 10000);
  // The most glyphs whose summed width still fits an int: at 98 px each, 2147483647 / 100352 is
  // about 21399.5, so 21399.
  const auto most = static_cast<long>(std::floor(INT_MAX / (a.glyph_width * 1024)));
  // Integer division rounded up: with 104 per line, 105 glyphs take (105 + 103) / 104 = 2 lines.
  const auto lines = [&](long n) { return static_cast<double>((n + a.per_line - 1) / a.per_line); };
  for (const long n : {most - 1, most}) {
    const auto layout = lay_out(std::string(n, 'a'), font, 10000);
    ASSERT_TRUE(layout) << n;
    EXPECT_DOUBLE_EQ(layout->logical().height, lines(n) * a.line_height) << n;
    EXPECT_DOUBLE_EQ(layout->logical().width, a.per_line * a.glyph_width) << n;
  }
  // Each paragraph just fits while the two together would not, so this passes only if the sum
  // starts afresh after the line feed.
  const auto two = lay_out(std::string(most, 'a') + "\n" + std::string(most, 'a'), font, 10000);
  ASSERT_TRUE(two);
  EXPECT_DOUBLE_EQ(two->logical().height, 2 * lines(most) * a.line_height);
  for (const long n : {most + 1, most + 1000, 131071L}) {
    EXPECT_FALSE(lay_out(std::string(n, 'a'), font, 10000)) << n;
  }
}

TEST(LayOut, RightToLeftTextSitsAtTheFarEndOfTheWidth) {
  const auto layout = lay_out("\u05E9\u05DC\u05D5\u05DD", Font{"sans-serif", 64}, 10000);
  ASSERT_TRUE(layout);
  const Box& box = layout->logical();
  // A left edge past the middle shows that the box covers the text alone and not the whole
  // wrapping width.
  EXPECT_GT(box.x, 5000);
  EXPECT_NEAR(box.x + box.width, 10000, 1);
}

}  // namespace
}  // namespace platform::text
