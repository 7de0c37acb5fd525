/*
 * Checks the escaping of file names for messages with a table of raw names and their expected
 * forms, plus one name holding a zero byte.
 */
#include "cli/printable.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// `what` labels a failure, since names such as the composed and combining "é" look alike when
// printed.
struct Case {
  const char* what;
  std::string name;
  std::string shown;
};

TEST(Printable, ShowsEveryNameInOneLineOfUtf8) {
  const Case cases[] = {
      {"plain ASCII", "0042.png", "0042.png"},
      {"blanks kept", "mi foto.png", "mi foto.png"},
      {"UTF-8 kept, composed", "caf\xC3\xA9.png", "caf\xC3\xA9.png"},
      {"UTF-8 kept, combining mark", "cafe\xCC\x81.png", "cafe\xCC\x81.png"},
      {"four-byte UTF-8 kept", "\xF0\x9F\x98\x80.png", "\xF0\x9F\x98\x80.png"},
      {"empty", "", ""},
      {"Latin-1 byte", "caf\xE9.png", "caf\\xE9.png"},
      {"lone continuation byte", "a\x80.png", "a\\x80.png"},
      {"truncated sequence at the end", "a.png\xE2\x82", "a.png\\xE2\\x82"},
      {"truncated sequence before ASCII", "\xE2\x82x", "\\xE2\\x82x"},
      {"overlong slash", "\xC0\xAF.png", "\\xC0\\xAF.png"},
      {"surrogate", "\xED\xA0\x80.png", "\\xED\\xA0\\x80.png"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80.png", "\\xF4\\x90\\x80\\x80.png"},
      {"0xFF", "\xFF.png", "\\xFF.png"},
      {"line feed", "a\nb.png", "a\\x0Ab.png"},
      {"carriage return", "a\rb.png", "a\\x0Db.png"},
      {"tab", "a\tb.png", "a\\x09b.png"},
      {"escape sequence", "\x1B[2Ja.png", "\\x1B[2Ja.png"},
      {"delete", "a\x7F.png", "a\\x7F.png"},
      {"C1 control NEL", "a\xC2\x85.png", "a\\xC2\\x85.png"},
      {"line separator", "a\xE2\x80\xA8.png", "a\\u2028.png"},
      {"right-to-left override", "a\xE2\x80\xAEgnp.exe", "a\\u202Egnp.exe"},
      {"backslash", "a\\x41.png", "a\\\\x41.png"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(printable(c.name), c.shown) << c.what;
  }
}

TEST(Printable, AnInteriorNulByteIsShown) {
  // The explicit length 3 is needed: built from the literal alone, the string would end at the
  // zero byte.
  EXPECT_EQ(printable(std::string("a\0b", 3)), "a\\x00b");
}

}  // namespace
