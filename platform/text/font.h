#pragma once

#include <string>

namespace platform::text {

// Loads fontconfig's configuration and font list as its own start-up does, without the
// description of every configuration file the system has but does not enable, which its
// start-up also parses (a third of its time) and only a listing of them uses. Called
// before the font stack's first use; where the configuration does not load cleanly (or
// fontconfig's debugging is asked for) it does nothing, and fontconfig's own start-up
// runs as before, with its messages and its fallback configuration.
void load_font_configuration();

// Whether fontconfig's best match for `family` is a font of that very family, rather
// than the substitute it offers when the family is not installed.
bool family_installed(const std::string& family);

}  // namespace platform::text
