#pragma once

#include <string>

namespace testing_support {

// The sample photos of Debian's python3-skimage: the real photos every test reads, in the
// folder that scripts/paths.sh names.
inline const std::string kSkimageData = PELMORA_SAMPLE_PHOTOS "/";

// One of them by file name: sample_photo("astronaut.png").
inline std::string sample_photo(const std::string& name) { return kSkimageData + name; }

}  // namespace testing_support
