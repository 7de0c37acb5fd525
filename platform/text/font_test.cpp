/*
 * Runs family_installed against the machine's own fonts, so Noto Color Emoji and DejaVu Sans must
 * be installed for it to pass.
 */
#include "platform/text/font.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform::text {
namespace {

TEST(FamilyInstalled, TellsAnInstalledFamilyFromASubstitute) {
  struct Case {
    std::string family;
    bool installed;
  };
  // The first two names differ in case alone, and both must be found.
  const std::vector<Case> cases = {
      {"Noto Color Emoji", true},
      {"noto color emoji", true},
      {"DejaVu Sans", true},
      {"No Such Family 31415", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(family_installed(c.family), c.installed) << c.family;
}

}  // namespace
}  // namespace platform::text
