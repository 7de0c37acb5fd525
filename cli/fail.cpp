/*
 * Joins message and line feed before writing, then exits.
 */
#include "cli/fail.h"

#include <cstdlib>
#include <string>

#include "cli/files.h"

void fail(std::string_view message) {
  std::string line(message);
  line += '\n';
  write_standard_error(line);
  std::exit(1);
}
