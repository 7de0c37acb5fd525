#include "platform/text/font.h"

#include <fontconfig/fontconfig.h>

#include <cstdlib>

#include "platform/text/handles.h"

namespace platform::text {
namespace {

using Config = Owned<FcConfig, &FcConfigDestroy>;
using StrList = Owned<FcStrList, &FcStrListDone>;

// fontconfig warns and adds folders of its own when the configuration names none.
bool names_a_cache_folder(FcConfig* config) {
  const StrList folders(FcConfigGetCacheDirs(config));
  return folders && FcStrListNext(folders.get()) != nullptr;
}

// Asked without parsing, so that fontconfig's own start-up is the one to say it is missing.
bool has_configuration_file(FcConfig* config) {
  const Owned<FcChar8, &FcStrFree> file(FcConfigGetFilename(config, nullptr));
  return file != nullptr;
}

}  // namespace

void load_font_configuration() {
  if (std::getenv("FC_DEBUG") != nullptr) return;
  const Config config(FcConfigCreate());
  if (!config || !has_configuration_file(config.get())) return;
  if (!FcConfigParseAndLoad(config.get(), nullptr, FcTrue)) return;
  if (!names_a_cache_folder(config.get()) || !FcConfigBuildFonts(config.get())) return;
  // The current configuration holds a reference of its own.
  FcConfigSetCurrent(config.get());
}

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
