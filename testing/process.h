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

// `words` as exec and spawn take them: a pointer to each, then a null. The strings must
// stay as they are for as long as it is used.
inline std::vector<char*> exec_words(std::vector<std::string>& words) {
  std::vector<char*> pointers;
  pointers.reserve(words.size() + 1);
  for (std::string& word : words) pointers.push_back(word.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Runs `program` with `arguments` (element 0 excluded), standard input closed,
// and collects both output streams.
RunResult run(const std::string& program, const std::vector<std::string>& arguments,
              const RunOptions& options = {});

// A path to `file` that users other than root can open: `file` itself where every folder
// above it lets others through, else a copy in a folder of this process's, removed at exit.
// A build under root's home, mode 0700 on Debian, is out of their reach. `tree` names the
// folders beside the file's own to copy with it (its parent's parent's), such as "lib".
std::string reachable_by_others(const std::string& file, const std::vector<std::string>& tree = {});

#ifdef PELMORA_BINARY
// The tool and the syscall shim, for runs as another user; the tool finds its modules in ../lib.
inline const std::string& binary_for_others() {
  static const std::string path = reachable_by_others(PELMORA_BINARY, {"bin", "lib"});
  return path;
}
inline const std::string& shim_for_others() {
  static const std::string path = reachable_by_others(PELMORA_SYSCALL_SHIM);
  return path;
}

inline RunResult run_pelmora(const std::vector<std::string>& arguments,
                             const RunOptions& options = {}) {
  return run(PELMORA_BINARY, arguments, options);
}
#endif

}  // namespace testing_support
