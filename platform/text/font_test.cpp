/*
 * Checks the family lookup against known names, then compares the configuration loaded by
 * load_font_configuration with one that fontconfig loads itself. Both tests query the real
 * fontconfig, so Noto Color Emoji and DejaVu Sans must be installed. The comparison works on the
 * printed form of each match, so a difference in any printed property fails it.
 */
#include "platform/text/font.h"

#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/handles.h"

namespace platform::text {
namespace {

TEST(FamilyInstalled, TellsAnInstalledFamilyFromASubstitute) {
  struct Case {
    std::string family;
    bool installed;
  };
  const std::vector<Case> cases = {
      {"Noto Color Emoji", true},
      {"noto color emoji", true},
      {"DejaVu Sans", true},
      {"No Such Family 31415", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(family_installed(c.family), c.installed) << c.family;
}

using Config = Owned<FcConfig, &FcConfigDestroy>;
using Pattern = Owned<FcPattern, &FcPatternDestroy>;

// fontconfig's whole answer for a family at a size: the font, its file, its matrix and
// every property the configuration's rules set.
std::string best_match(FcConfig* config, const char* family, double px) {
  const Pattern pattern(FcPatternCreate());
  FcPatternAddString(pattern.get(), FC_FAMILY, reinterpret_cast<const FcChar8*>(family));
  FcPatternAddDouble(pattern.get(), FC_PIXEL_SIZE, px);
  // The configuration's rules come first, then defaults for what they left unset; FcFontMatch
  // expects both done.
  FcConfigSubstitute(config, pattern.get(), FcMatchPattern);
  FcDefaultSubstitute(pattern.get());
  FcResult result = FcResultNoMatch;
  const Pattern match(FcFontMatch(config, pattern.get(), &result));
  if (!match) return "no match";
  const Owned<FcChar8, &FcStrFree> text(FcNameUnparse(match.get()));
  return text ? reinterpret_cast<const char*>(text.get()) : "unprintable";
}

TEST(LoadFontConfiguration, MatchesAsFontconfigsOwnStartUp) {
  // Held apart from the current configuration, which this call does not replace.
  const Config own(FcInitLoadConfigAndFonts());
  ASSERT_TRUE(own);
  load_font_configuration();
  FcConfig* loaded = FcConfigGetCurrent();
  // Two distinct objects, or the loop would compare a configuration with itself. The current one
  // is borrowed here, so it has no owning wrapper.
  ASSERT_NE(loaded, own.get());
  for (const char* family : {"Noto Color Emoji", "sans-serif", "serif", "monospace", "DejaVu Sans",
                             "No Such Family 31415"}) {
    for (const double px : {1.0, 13.0, 160.0, 900.0}) {
      EXPECT_EQ(best_match(loaded, family, px), best_match(own.get(), family, px))
          << family << " at " << px << " px";
    }
  }
}

}  // namespace
}  // namespace platform::text
