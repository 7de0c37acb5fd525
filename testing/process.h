#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

struct RunResult {
  int status = -1;  // exit status, or -1 when the process did not exit normally
  std::string out;
  std::string err;
};

struct RunOptions {
  std::optional<std::string> working_directory;
  // Variables set on top of the test's own environment.
  std::map<std::string, std::string> environment;
};

// Runs `program` with `arguments` (element 0 excluded), standard input closed,
// and collects both output streams.
RunResult run(const std::string& program, const std::vector<std::string>& arguments,
              const RunOptions& options = {});

#ifdef PELMORA_BINARY
inline RunResult run_pelmora(const std::vector<std::string>& arguments,
                             const RunOptions& options = {}) {
  return run(PELMORA_BINARY, arguments, options);
}
#endif

}  // namespace testing_support
