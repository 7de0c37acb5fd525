#include "platform/system/atomic_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <system_error>
#include <utility>

namespace platform::system {
namespace {

Failure system_failure(int error) { return Failure{std::system_category().message(error)}; }

// A hidden name that is unlikely to exist; callers retry on a clash.
std::string random_temporary_name(int attempt) {
  std::uint64_t bits = 0;
  if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
    // Without entropy the process and the attempt still tell writers apart.
    bits = (static_cast<std::uint64_t>(::getpid()) << 32) ^ static_cast<std::uint64_t>(attempt);
  }
  char name[40];
  std::snprintf(name, sizeof name, ".pelmora-%016" PRIx64 ".tmp", bits);
  return name;
}

constexpr int kNameAttempts = 100;

// File systems without O_TMPFILE say so with one of these (EISDIR from kernels that
// predate it and take the flag for O_DIRECTORY).
bool lacks_unnamed_files(int error) {
  return error == EOPNOTSUPP || error == EISDIR || error == EINVAL;
}

// A full table of temporary names, or a process that is ending, lets no name be made.
constexpr int kNoNameToBeHad = EMFILE;

}  // namespace

OpenFolder open_folder(const std::string& path) {
  UniqueFd folder(::open(path.empty() ? "." : path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return system_failure(errno);
  return folder;
}

AtomicFile::AtomicFile(int folder, std::string destination, UniqueFd fd, std::string temporary_name,
                       std::optional<TemporaryName> recorded)
    : folder_(folder),
      destination_(std::move(destination)),
      fd_(std::move(fd)),
      temporary_name_(std::move(temporary_name)),
      recorded_(std::move(recorded)) {}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : folder_(other.folder_),
      destination_(std::move(other.destination_)),
      fd_(std::move(other.fd_)),
      temporary_name_(std::exchange(other.temporary_name_, std::string())),
      recorded_(std::exchange(other.recorded_, std::nullopt)),
      synced_(other.synced_) {}

AtomicFile::~AtomicFile() { remove_temporary(); }

void AtomicFile::remove_temporary() {
  // Forgotten only once gone, so that a signal in between finds nothing left to remove.
  // A folder that may no longer be written (its mode changed during the run) keeps the
  // name: what the file holds goes, so that an empty file is all that is left of it.
  if (!temporary_name_.empty() && ::unlinkat(folder_, temporary_name_.c_str(), 0) != 0 &&
      errno != ENOENT && fd_) {
    (void)::ftruncate(fd_.get(), 0);
  }
  temporary_name_.clear();
  recorded_.reset();
}

Expected<AtomicFile> AtomicFile::create(const FolderEntry& destination, Naming naming) {
  if (!*destination.folder) return destination.folder->failure();
  const int folder = (*destination.folder)->get();

  if (naming == Naming::unnamed_where_possible) {
    UniqueFd unnamed(::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
    if (unnamed) {
      return AtomicFile(folder, destination.name, std::move(unnamed), std::string(), std::nullopt);
    }
    if (!lacks_unnamed_files(errno)) return system_failure(errno);
  }

  // No signal's handler runs in this thread between the record and the making of a name.
  const TerminationSignalsHeld held;
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string temporary = random_temporary_name(attempt);
    std::optional<TemporaryName> recorded = TemporaryName::record(folder, temporary);
    if (!recorded) return system_failure(kNoNameToBeHad);
    UniqueFd named(
        ::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    const int error = errno;
    recorded->made();
    if (named) {
      return AtomicFile(folder, destination.name, std::move(named), std::move(temporary),
                        std::move(recorded));
    }
    if (error != EEXIST) return system_failure(error);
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
  const TerminationSignalsHeld held;
  if (temporary_name_.empty()) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
    if (::linkat(AT_FDCWD, self.c_str(), folder_, destination_.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      return Done{};
    }
    if (errno != EEXIST) return system_failure(errno);
    // Something is in the way: link under a temporary name, then rename over it.
    for (int attempt = 0; attempt < kNameAttempts && temporary_name_.empty(); ++attempt) {
      std::string temporary = random_temporary_name(attempt);
      std::optional<TemporaryName> recorded = TemporaryName::record(folder_, temporary);
      if (!recorded) return system_failure(kNoNameToBeHad);
      const int linked =
          ::linkat(AT_FDCWD, self.c_str(), folder_, temporary.c_str(), AT_SYMLINK_FOLLOW);
      const int error = errno;
      recorded->made();
      if (linked == 0) {
        temporary_name_ = std::move(temporary);
        recorded_.emplace(std::move(*recorded));
      } else if (error != EEXIST) {
        return system_failure(error);
      }
    }
    if (temporary_name_.empty()) return system_failure(EEXIST);
  }

  if (::renameat(folder_, temporary_name_.c_str(), folder_, destination_.c_str()) != 0) {
    const int error = errno;
    remove_temporary();
    return system_failure(error);
  }
  temporary_name_.clear();
  recorded_.reset();
  return Done{};
}

}  // namespace platform::system
