#include "masks/png_names.h"

#include <gtest/gtest.h>

namespace {

using Names = std::vector<std::string>;

struct Case {
  const char* what;
  Names listing;
  Names expected;
};

TEST(SelectPngNames, SelectsAndOrdersAsTheBatchHandlesThem) {
  const std::string e_acute_nfc = "\xc3\xa9";   // é
  const std::string e_acute_nfd = "e\xcc\x81";  // e + combining acute
  const Case cases[] = {
      {"empty", {}, {}},
      {"suffix in any letter case",
       {"X.PNG", "a.Png", "b.pNG", "c.png"},
       {"X.PNG", "a.Png", "b.pNG", "c.png"}},
      {"near misses are not selected",
       {"a.png.txt", "apng", "a.pngx", "png", "a.pn", "a.jpg", "notas.txt", "a. png"},
       {}},
      {"the bare suffix is a hidden name that qualifies", {".png", "x"}, {".png"}},
      {"byte order for ASCII: upper case first, digit by digit, prefix first",
       {"b.png", "img2.png", "B.png", "img10.png", "a.png"},
       {"B.png", "a.png", "b.png", "img10.png", "img2.png"}},
      {"a proper beginning comes first", {"x0.png", "x.png"}, {"x.png", "x0.png"}},
      {"a combining mark on the final g disqualifies",
       {"foto.pn\x67\xcc\x81", "foto.png"},
       {"foto.png"}},
      {"a prepended mark fused with the dot disqualifies", {"x\xd8\x80.png", "y.png"}, {"y.png"}},
      {"upper-case non-ASCII suffix letters fold",
       {"\xef\xbc\xb0.png", "a.\xe2\x84\x99NG"},  // full-width P stays itself; double-struck P
       {"\xef\xbc\xb0.png"}},
      {"canonically equal names keep listing order",
       {"caf" + e_acute_nfd + ".png", "caf" + e_acute_nfc + ".png", "cafe.png"},
       {"cafe.png", "caf" + e_acute_nfd + ".png", "caf" + e_acute_nfc + ".png"}},
      {"the same two names listed the other way round",
       {"caf" + e_acute_nfc + ".png", "caf" + e_acute_nfd + ".png"},
       {"caf" + e_acute_nfc + ".png", "caf" + e_acute_nfd + ".png"}},
      {"code point order, not UTF-16 order",
       {"\xef\xbd\xa1.png", "\xf0\x9f\x98\x80.png"},  // U+FF61 before U+1F600
       {"\xef\xbd\xa1.png", "\xf0\x9f\x98\x80.png"}},
      {"names are kept as listed, not lower-cased", {"FOTO.PNG"}, {"FOTO.PNG"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(select_png_names(c.listing), c.expected) << c.what;
  }
}

// Enough names that a sort which is not stable would move canonically equal ones (small
// ranges are sorted by insertion, which keeps them in place anyway): each name comes in
// two spellings of the same NFC form, listed in either order.
TEST(SelectPngNames, CanonicallyEqualNamesKeepListingOrderInALongListing) {
  const std::string e_acute_nfc = "\xc3\xa9";
  const std::string e_acute_nfd = "e\xcc\x81";
  Names listing;
  Names expected;
  constexpr int kKeys = 40;
  for (int key = 0; key < kKeys; ++key) {
    const std::string stem = "foto-" + std::to_string(10 + key);
    const bool composed_first = key % 3 != 0;
    const std::string first = stem + (composed_first ? e_acute_nfc : e_acute_nfd) + ".png";
    const std::string second = stem + (composed_first ? e_acute_nfd : e_acute_nfc) + ".png";
    expected.push_back(first);
    expected.push_back(second);
  }
  // Listed with the keys out of order, each pair in the order expected.
  for (int step = 0; step < kKeys; ++step) {
    const int key = (step * 17) % kKeys;
    listing.push_back(expected[2 * key]);
  }
  for (int step = 0; step < kKeys; ++step) {
    const int key = (step * 23) % kKeys;
    listing.push_back(expected[2 * key + 1]);
  }
  EXPECT_EQ(select_png_names(listing), expected);
}

TEST(SelectPngNames, LowerCasesWithoutLocaleRules) {
  // Dotted capital I lower-cases to i + combining dot; the suffix test still holds.
  EXPECT_EQ(select_png_names({"\xc4\xb0.PNG"}), Names{"\xc4\xb0.PNG"});
}

}  // namespace
