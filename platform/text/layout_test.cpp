#include "platform/text/layout.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace platform::text {
namespace {

const std::string kEmoji = "\U0001F600";

TEST(LayOut, RefusesSizesPangoCannotHold) {
  for (const double px :
       {0.0, -1.0, 1e-5, std::nan(""), std::numeric_limits<double>::infinity(), 131072.0, 1e9}) {
    EXPECT_FALSE(lay_out(kEmoji, Font{"Noto Color Emoji", px}, 10000)) << px;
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
  EXPECT_NE(box.width, std::floor(box.width));
}

TEST(LayOut, LineFeedStartsANewLine) {
  const auto one = lay_out(kEmoji, Font{"Noto Color Emoji", 64}, 10000);
  const auto two = lay_out(kEmoji + "\n" + kEmoji, Font{"Noto Color Emoji", 64}, 10000);
  ASSERT_TRUE(one && two);
  EXPECT_DOUBLE_EQ(two->logical().height, 2 * one->logical().height);
  EXPECT_DOUBLE_EQ(two->logical().width, one->logical().width);
}

TEST(LayOut, WrapsWordsAndBreaksLongOnesBetweenCharacters) {
  const Font font{"sans-serif", 20};
  for (const std::string text : {"word word word word word word", "wordwordwordwordwordword"}) {
    const auto wrapped = lay_out(text, font, 100);
    const auto line = lay_out("word", font, 100);
    ASSERT_TRUE(wrapped && line) << text;
    EXPECT_LE(wrapped->logical().width, 100) << text;
    EXPECT_GE(wrapped->logical().height, 2 * line->logical().height) << text;
  }
}

TEST(LayOut, RightToLeftTextSitsAtTheFarEndOfTheWidth) {
  const auto layout = lay_out("\u05E9\u05DC\u05D5\u05DD", Font{"sans-serif", 64}, 10000);
  ASSERT_TRUE(layout);
  const Box& box = layout->logical();
  EXPECT_GT(box.x, 5000);
  EXPECT_NEAR(box.x + box.width, 10000, 1);
}

}  // namespace
}  // namespace platform::text
