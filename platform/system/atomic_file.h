#pragma once

#include <optional>
#include <string>

#include "platform/expected.h"
#include "platform/handles.h"
#include "platform/system/signals.h"

namespace platform::system {

// A folder opened once, or the failure of the step that kept it from being made or opened.
using OpenFolder = Expected<UniqueFd>;

// Where a file goes: a name inside a folder that the caller holds open for as long as the
// file is in the making. Every file operation is relative to the folder's descriptor, so a
// rename or a swap of the folder's path meanwhile cannot send the file anywhere else.
struct FolderEntry {
  const OpenFolder* folder;
  std::string name;
};

// The folder at `path` (an empty path is the working folder), opened only to name files
// in it, so that no permission to read it is needed.
OpenFolder open_folder(const std::string& path);

// A file written in the destination folder that takes its name only once complete, so
// that the name shows the old content or the whole new one, never a piece. It is created
// unnamed (O_TMPFILE) or, where the file system cannot do that, under a hidden temporary
// name that is removed unless committed, and that a fatal signal removes too (see
// TemporaryName); where the folder may no longer be written by then, the name stays with
// the file emptied. Permissions are 0666 less the umask.
class AtomicFile {
 public:
  enum class Naming { unnamed_where_possible, temporary_name };

  // Failure (the system's description) when the folder cannot hold a new file, or the
  // folder's own failure when it could not be had. Naming::temporary_name forces the way of file
  // systems without unnamed files.
  static Expected<AtomicFile> create(const FolderEntry& destination,
                                     Naming naming = Naming::unnamed_where_possible);

  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();

  // Where the content goes, write only.
  int fd() const { return fd_.get(); }

  // The name it is to have in its folder.
  const std::string& name() const { return destination_; }

  // Flushes the content to the disk, so that a later commit only names the file. Another
  // thread may do this while the one that commits does other work.
  Expected<Done> sync();

  // Syncs the content unless sync() did, then gives it the destination name, replacing
  // what was there. On failure nothing is left behind and the destination is untouched.
  // A new name is a single link; a name in use is replaced by linking under a temporary
  // name and renaming over it, with every signal that can be held held back in between,
  // so that only SIGKILL or a power loss can leave the temporary name behind.
  Expected<Done> commit();

 private:
  AtomicFile(int folder, std::string destination, UniqueFd fd, std::string temporary_name,
             std::optional<TemporaryName> recorded);
  void remove_temporary();

  int folder_;  // borrowed from the caller's OpenFolder
  std::string destination_;
  UniqueFd fd_;
  std::string temporary_name_;             // the name the file has now in the folder, if any
  std::optional<TemporaryName> recorded_;  // that name, for fatal signals
  bool synced_ = false;
};

}  // namespace platform::system
