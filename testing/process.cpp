/*
 * Runs a program as a child process and collects its output, error text and exit status, and gives
 * files a path that other users can get to. run connects the child through two pipes, drains both
 * until they close and only then waits for the child. reachable_by_others copies a file, or the
 * folders it needs, only when a folder above it shuts others out.
 */
#include "testing/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include "platform/handles.h"
#include "testing/temp_dir.h"

namespace testing_support {
namespace {

using platform::UniqueFd;

// The reading and the writing end of a new pipe, both closed on exec.
std::pair<UniqueFd, UniqueFd> make_pipe() {
  int ends[2];
  // The program does not inherit these descriptors; the copies that dup2 makes lose the flag and
  // stay open across exec.
  if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  return {UniqueFd(ends[0]), UniqueFd(ends[1])};
}

// Whether every folder above `file` lets users other than its owner through.
bool others_can_reach(const std::filesystem::path& file) {
  // Checks the folders up to and including the root, not the file's own permissions. A folder that
  // cannot be examined counts as closed.
  for (std::filesystem::path folder = std::filesystem::absolute(file).parent_path();;
       folder = folder.parent_path()) {
    struct stat status {};
    if (stat(folder.c_str(), &status) != 0 || (status.st_mode & S_IXOTH) == 0) return false;
    if (folder == folder.root_path()) return true;
  }
}

}  // namespace

std::string reachable_by_others(const std::string& file, const std::vector<std::string>& tree) {
  namespace fs = std::filesystem;
  if (others_can_reach(file)) return file;
  // One folder serves all calls in this process, so a later copy of the same name replaces the
  // earlier one.
  static const TempDir copies;
  fs::permissions(copies.path(), fs::perms::owner_all | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read |
                                     fs::perms::others_exec);
  const fs::path source = fs::absolute(file);
  if (tree.empty()) {
    const fs::path copy = copies.path() / source.filename();
    fs::copy_file(source, copy, fs::copy_options::overwrite_existing);
    return copy.string();
  }
  // For /a/bin/tool with tree {bin, lib}, top is /a and the result is bin/tool under the copies.
  // The file's own folder must therefore be in `tree`.
  const fs::path top = source.parent_path().parent_path();
  for (const std::string& folder : tree) {
    fs::copy(top / folder, copies.path() / folder,
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  }
  return (copies.path() / fs::relative(source, top)).string();
}

RunResult run(const std::string& program, const std::vector<std::string>& arguments,
              const RunOptions& options) {
  auto [out_read, out_write] = make_pipe();
  auto [err_read, err_write] = make_pipe();
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
  const std::vector<char*> argv = exec_words(argv_text);

  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    const int null_in = open("/dev/null", O_RDONLY);
    dup2(null_in, 0);
    dup2(out_write.get(), 1);
    dup2(err_write.get(), 2);
    // The folder changes before execv, so a relative program path is resolved from the new one. A
    // failure here or in execv shows as status 127; _exit keeps the child from running the
    // parent's exit handlers.
    if (options.working_directory && chdir(options.working_directory->c_str()) != 0) _exit(127);
    for (const auto& [name, value] : options.environment) setenv(name.c_str(), value.c_str(), 1);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  // Only the child may hold the writing ends, or the reads below never see the end.
  out_write = UniqueFd();
  err_write = UniqueFd();

  RunResult result;
  std::array<UniqueFd*, 2> readers{&out_read, &err_read};
  std::array<pollfd, 2> fds{pollfd{out_read.get(), POLLIN, 0}, pollfd{err_read.get(), POLLIN, 0}};
  std::array<std::string*, 2> sinks{&result.out, &result.err};
  int open_count = 2;
  std::array<char, 65536> buffer;
  // Both pipes are read in turn as data comes: draining one first could leave the child blocked on
  // the other once it is full.
  while (open_count > 0) {
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("poll");
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = read(fds[i].fd, buffer.data(), buffer.size());
      if (n > 0) {
        sinks[i]->append(buffer.data(), static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        *readers[i] = UniqueFd();
        // poll ignores negative descriptors, so a finished pipe is not looked at again. Read
        // errors other than EINTR end a pipe as well.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  int wait_status = 0;
  waitpid(pid, &wait_status, 0);
  // A child ended by a signal has no exit code and gives -1.
  result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  return result;
}

}  // namespace testing_support
