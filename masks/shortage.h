#pragma once

#include <string_view>

// Whether a system's description of a failed file operation tells of a shortage that
// other work running at the same time can cause (descriptors, disk space or quota,
// memory) rather than of the file itself.
bool tells_of_shortage(std::string_view description);
