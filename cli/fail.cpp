#include "cli/fail.h"

#include <array>
#include <cstdlib>
#include <cstring>

#include "cli/files.h"

namespace {

void report(std::string_view message) {
  // One write, so that the line is not split among others; on the stack, since memory may
  // be what ran out.
  std::array<char, 4096> line;
  if (message.size() < line.size()) {
    std::memcpy(line.data(), message.data(), message.size());
    line[message.size()] = '\n';
    write_standard_error({line.data(), message.size() + 1});
  } else {
    write_standard_error(message);
    write_standard_error("\n");
  }
}

}  // namespace

void fail(std::string_view message) {
  report(message);
  std::exit(1);
}

void fail_inside_library(std::string_view message) {
  report(message);
  std::_Exit(1);
}
