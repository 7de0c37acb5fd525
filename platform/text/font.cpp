/*
 * Asks fontconfig for its best match and looks for the requested name among the names of that
 * font, because fontconfig offers some other font for a family it does not have.
 */
#include "platform/text/font.h"

#include <fontconfig/fontconfig.h>

#include "platform/text/handles.h"

namespace platform::text {

bool family_installed(const std::string& family) {
  const auto* name = reinterpret_cast<const FcChar8*>(family.c_str());
  const Pattern pattern(FcPatternCreate());
  if (!pattern || !FcPatternAddString(pattern.get(), FC_FAMILY, name)) return false;
  // Both substitutions have to be applied to the pattern before FcFontMatch is called.
  if (!FcConfigSubstitute(nullptr, pattern.get(), FcMatchPattern)) return false;
  FcDefaultSubstitute(pattern.get());
  FcResult result = FcResultNoMatch;
  const Pattern match(FcFontMatch(nullptr, pattern.get(), &result));
  if (!match || result != FcResultMatch) return false;
  // A font may carry several family names (a localised one, a broader one).
  FcChar8* matched = nullptr;
  for (int i = 0; FcPatternGetString(match.get(), FC_FAMILY, i, &matched) == FcResultMatch; ++i) {
    // A generic such as "sans-serif" therefore counts as installed only when the matched font
    // itself bears that name.
    if (FcStrCmpIgnoreCase(matched, name) == 0) return true;
  }
  return false;
}

}  // namespace platform::text
