#pragma once

#include <string>

namespace testing_support {

// The sample photos of Debian's python3-skimage: the real photos every test reads, named
// from here alone.
inline const std::string kSkimageData = "/usr/lib/python3/dist-packages/skimage/data/";

// One of them by file name: sample_photo("astronaut.png").
inline std::string sample_photo(const std::string& name) { return kSkimageData + name; }

}  // namespace testing_support
