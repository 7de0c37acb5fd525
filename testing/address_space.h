#pragma once

#include <unistd.h>

#include <cstdint>
#include <fstream>

namespace testing_support {

// The address space the process has mapped, from the first field of /proc/self/statm; 0
// when it cannot be read. Tests set RLIMIT_AS a little above it to leave a known room.
inline std::uint64_t address_space_bytes() {
  std::uint64_t pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  return pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace testing_support
