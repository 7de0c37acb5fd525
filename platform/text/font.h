#pragma once

#include <string>

namespace platform::text {

// Whether fontconfig's best match for `family` is a font of that very family, rather
// than the substitute it offers when the family is not installed.
bool family_installed(const std::string& family);

}  // namespace platform::text
