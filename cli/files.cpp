#include "cli/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <new>
#include <system_error>

#include "cli/fail.h"
#include "cli/messages.h"
#include "platform/handles.h"
#include "platform/system/write_all.h"

namespace {

using platform::system::write_all;

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

platform::Failure failure(int error) { return platform::Failure{std::strerror(error)}; }

constexpr std::string_view kNotRegularFile = "Not a regular file";

struct OutputFile {
  platform::UniqueFd fd;
  std::string created;  // the path of the file this call made; empty for an existing one
  off_t old_size = 0;
};

// An existing regular file opened for writing, untouched. O_NONBLOCK keeps a FIFO that
// appears in between from blocking the open.
platform::Expected<OutputFile> open_existing(const std::string& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return failure(errno);
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return failure(errno);
  if (!S_ISREG(status.st_mode)) return platform::Failure{std::string(kNotRegularFile)};
  return OutputFile{std::move(fd), {}, status.st_size};
}

// The regular file at `path` once links are followed, or a new one made there (at the
// end of a link that points to nothing, too). Anything else is refused unopened.
platform::Expected<OutputFile> open_output(const std::string& path) {
  std::filesystem::path at = path;
  for (int links = 0; links < 40; ++links) {
    platform::UniqueFd fd(
        ::open(at.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666));
    if (fd) return OutputFile{std::move(fd), at.string(), 0};
    if (errno != EEXIST) return failure(errno);
    struct stat status {};
    if (::stat(at.c_str(), &status) == 0) {
      if (S_ISDIR(status.st_mode)) return failure(EISDIR);
      if (!S_ISREG(status.st_mode)) return platform::Failure{std::string(kNotRegularFile)};
      return open_existing(at.string());
    }
    if (errno != ENOENT) return failure(errno);
    std::error_code error;
    const std::filesystem::path target = std::filesystem::read_symlink(at, error);
    // Not a link (any more): whatever is there now is tried again.
    if (!error) at = at.parent_path() / target;
  }
  return failure(ELOOP);
}

// Makes room for `size` bytes before any old byte is overwritten, so that a full disk
// leaves the old content as it was. Where the file system cannot reserve, the part
// beyond the old end is written first and taken back on failure.
platform::Expected<platform::Done> reserve_and_write(const OutputFile& file,
                                                     std::span<const std::uint8_t> bytes) {
  const int fd = file.fd.get();
  const auto size = static_cast<off_t>(bytes.size());
  platform::Expected<platform::Done> written = platform::Done{};
  if (size == 0 || ::fallocate(fd, 0, 0, size) == 0) {
    written = write_all(fd, bytes, off_t{0});
  } else if (errno == EOPNOTSUPP || errno == ENOSYS) {
    const off_t kept = std::min(size, file.old_size);
    written = write_all(fd, bytes.subspan(static_cast<std::size_t>(kept)), kept);
    if (written) written = write_all(fd, bytes.first(static_cast<std::size_t>(kept)), off_t{0});
  } else {
    written = failure(errno);
  }
  if (!written) {
    // A failed reservation may still have moved the end; the old content is all there.
    struct stat status {};
    if (::fstat(fd, &status) == 0 && status.st_size != file.old_size) {
      (void)::ftruncate(fd, file.old_size);
    }
    return written;
  }
  if (::ftruncate(fd, size) != 0) return failure(errno);
  return platform::Done{};
}

}  // namespace

void guard_standard_streams() {
  // A closed descriptor 0, 1 or 2 is taken by /dev/null opened for reading: writes to it
  // still fail with EBADF, and no file opened later can receive the messages.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      const int null = ::open("/dev/null", O_RDONLY);
      if (null >= 0 && null != fd) ::close(null);
    }
  }
  // A closed pipe and the file-size limit then fail the write instead of killing the
  // process without a word.
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
}

void write_standard_error(std::string_view bytes) {
  (void)write_all(STDERR_FILENO, as_bytes(bytes));
}

void print_line(std::string_view text) {
  std::string line(text);
  line += '\n';
  if (const auto written = write_all(STDOUT_FILENO, as_bytes(line)); !written) {
    fail(message::standard_output(written.error()));
  }
}

platform::Expected<platform::UniqueFd> make_folder(const std::string& path) {
  const std::filesystem::path folder = path.empty() ? std::string(".") : path;
  // The folders to make, innermost first: each missing one's parent is tried in turn.
  std::vector<std::filesystem::path> missing = {folder};
  while (::mkdir(missing.back().c_str(), 0777) != 0 && errno != EEXIST) {
    if (errno != ENOENT) return failure(errno);
    std::filesystem::path parent = missing.back();
    if (!parent.has_filename()) parent = parent.parent_path();  // "a/b/" is "a/b"
    parent = parent.parent_path();
    if (parent.empty() || parent == missing.back()) return failure(ENOENT);
    missing.push_back(std::move(parent));
  }
  missing.pop_back();
  for (; !missing.empty(); missing.pop_back()) {
    if (::mkdir(missing.back().c_str(), 0777) != 0 && errno != EEXIST) return failure(errno);
  }
  platform::UniqueFd opened(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!opened) return failure(errno);
  return opened;
}

std::optional<std::vector<std::string>> list_folder(const std::string& path) {
  // Memory that runs out is no folder that cannot be read: it is thrown, as the names'
  // own copies throw it.
  const auto out_of_memory = [] { return errno == ENOMEM; };
  platform::UniqueFd fd(
      ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (out_of_memory()) throw std::bad_alloc();
    return std::nullopt;
  }
  DIR* const listing = ::fdopendir(fd.get());
  if (listing == nullptr) {
    if (out_of_memory()) throw std::bad_alloc();
    return std::nullopt;
  }
  fd.release();
  const platform::Owned<DIR, &::closedir> owned(listing);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  if (errno != 0) {
    if (out_of_memory()) throw std::bad_alloc();
    return std::nullopt;
  }
  return names;
}

std::string join_path(const std::string& folder, const std::string& name) {
  std::string joined = folder.empty() ? std::string(".") : folder;
  while (joined.size() > 1 && joined.back() == '/') joined.pop_back();
  if (joined.back() != '/') joined += '/';
  return joined + name;
}

platform::Expected<platform::Done> write_bytes(const std::string& path,
                                               std::span<const std::uint8_t> bytes) {
  platform::Expected<OutputFile> file = open_output(path);
  if (!file) return file.failure();
  platform::Expected<platform::Done> written = reserve_and_write(*file, bytes);
  if (::close(file->fd.release()) != 0 && written) written = failure(errno);
  if (!written && !file->created.empty()) ::unlink(file->created.c_str());
  return written;
}
