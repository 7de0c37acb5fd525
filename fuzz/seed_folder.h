#pragma once

// What the seed corpus makers share: they are run as `<maker> <folder>`, and write each
// seed as a file of that folder.

#include <cstdint>
#include <fstream>
#include <iostream>
#include <string>

namespace fuzz_seeds {

// The folder named on the command line; empty, after the usage line, for any other call.
inline std::string folder_of(int argc, char** argv) {
  if (argc == 2) return argv[1];
  std::cerr << "usage: " << argv[0] << " <folder>\n";
  return {};
}

inline bool write(const std::string& path, const std::uint8_t* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  return static_cast<bool>(out.flush());
}

}  // namespace fuzz_seeds
