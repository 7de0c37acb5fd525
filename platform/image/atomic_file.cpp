#include "platform/image/atomic_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <utility>

#include "platform/system/signals.h"

namespace platform::image {
namespace {

Failure system_failure(int error) { return Failure{std::system_category().message(error)}; }

// A hidden name in `folder` that is unlikely to exist; callers retry on a clash.
std::string random_temporary_path(const std::string& folder, int attempt) {
  std::uint64_t bits = 0;
  if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
    // Without entropy the process and the attempt still tell writers apart.
    bits = (static_cast<std::uint64_t>(::getpid()) << 32) ^ static_cast<std::uint64_t>(attempt);
  }
  char name[40];
  std::snprintf(name, sizeof name, ".pelmora-%016" PRIx64 ".tmp", bits);
  return folder + "/" + name;
}

constexpr int kNameAttempts = 100;

// File systems without O_TMPFILE say so with one of these (EISDIR from kernels that
// predate it and take the flag for O_DIRECTORY).
bool lacks_unnamed_files(int error) {
  return error == EOPNOTSUPP || error == EISDIR || error == EINVAL;
}

}  // namespace

AtomicFile::AtomicFile(std::string folder, std::string destination, UniqueFd fd,
                       std::string temporary_path)
    : folder_(std::move(folder)),
      destination_(std::move(destination)),
      fd_(std::move(fd)),
      temporary_path_(std::move(temporary_path)) {}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : folder_(std::move(other.folder_)),
      destination_(std::move(other.destination_)),
      fd_(std::move(other.fd_)),
      temporary_path_(std::exchange(other.temporary_path_, std::string())),
      synced_(other.synced_) {}

AtomicFile::~AtomicFile() {
  if (!temporary_path_.empty()) ::unlink(temporary_path_.c_str());
}

Expected<AtomicFile> AtomicFile::create(const std::string& path, Naming naming) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  std::string folder = parent.empty() ? std::string(".") : parent.string();

  if (naming == Naming::kUnnamedWherePossible) {
    UniqueFd unnamed(::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
    if (unnamed) return AtomicFile(folder, path, std::move(unnamed), std::string());
    if (!lacks_unnamed_files(errno)) return system_failure(errno);
  }

  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string temporary = random_temporary_path(folder, attempt);
    UniqueFd named(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (named) return AtomicFile(folder, path, std::move(named), std::move(temporary));
    if (errno != EEXIST) return system_failure(errno);
  }
  return system_failure(EEXIST);
}

Expected<Done> AtomicFile::sync() {
  // Synced before it is named: after a crash the name holds the old file or the whole new
  // one, never an empty or partial one. The folder needs no sync, since either is fine.
  if (!synced_ && ::fdatasync(fd_.get()) != 0) return system_failure(errno);
  synced_ = true;
  return Done{};
}

Expected<Done> AtomicFile::commit() {
  if (Expected<Done> synced = sync(); !synced) return synced;

  // From a second name until the rename, an ending process would leave that name behind.
  const platform::system::TerminationSignalsHeld held;
  if (temporary_path_.empty()) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, destination_.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      return Done{};
    }
    if (errno != EEXIST) return system_failure(errno);
    // Something is in the way: link under a temporary name, then rename over it.
    for (int attempt = 0; attempt < kNameAttempts && temporary_path_.empty(); ++attempt) {
      std::string temporary = random_temporary_path(folder_, attempt);
      if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temporary.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        temporary_path_ = std::move(temporary);
      } else if (errno != EEXIST) {
        return system_failure(errno);
      }
    }
    if (temporary_path_.empty()) return system_failure(EEXIST);
  }

  const bool renamed = ::rename(temporary_path_.c_str(), destination_.c_str()) == 0;
  const int error = errno;
  if (!renamed) {
    ::unlink(temporary_path_.c_str());
    temporary_path_.clear();
    return system_failure(error);
  }
  temporary_path_.clear();
  return Done{};
}

}  // namespace platform::image
