#pragma once

#include <string>

#include "platform/expected.h"
#include "platform/handles.h"

namespace platform::image {

// A file written in the destination folder that takes its name only once complete, so
// that the name shows the old content or the whole new one, never a piece. It is created
// unnamed (O_TMPFILE) or, where the file system cannot do that, under a hidden temporary
// name that is removed unless committed. Permissions are 0666 less the umask.
class AtomicFile {
 public:
  enum class Naming { kUnnamedWherePossible, kTemporaryName };

  // Failure (the system's description) when the folder of `path` cannot hold a new file.
  // kTemporaryName forces the way of file systems without unnamed files.
  static Expected<AtomicFile> create(const std::string& path,
                                     Naming naming = Naming::kUnnamedWherePossible);

  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();

  // Where the content goes, write only.
  int fd() const { return fd_.get(); }

  // Flushes the content to the disk, so that a later commit only names the file. Another
  // thread may do this while the one that commits does other work.
  Expected<Done> sync();

  // Syncs the content unless sync() did, then gives it the destination name, replacing
  // what was there. On failure nothing is left behind and the destination is untouched.
  // A new name is a single link; a name in use is replaced by linking under a temporary
  // name and renaming over it, with the catchable termination signals held back in
  // between, so that only SIGKILL or a power loss can leave the temporary name behind.
  Expected<Done> commit();

 private:
  AtomicFile(std::string folder, std::string destination, UniqueFd fd, std::string temporary_path);

  std::string folder_;
  std::string destination_;
  UniqueFd fd_;
  std::string temporary_path_;  // the name the file has now, if any
  bool synced_ = false;
};

}  // namespace platform::image
