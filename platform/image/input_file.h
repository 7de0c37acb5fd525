#pragma once

#include <cstdio>
#include <optional>
#include <string>

#include "platform/expected.h"
#include "platform/handles.h"

namespace platform::image {

using UniqueFile = Owned<std::FILE, &std::fclose>;

// Opens `path` for reading when it is a regular file once links are followed; nothing
// when it is not one or cannot be opened (missing, unreadable). The open itself never
// blocks, so a FIFO, a device or a folder is refused without being read. A failure (the
// system's description) when descriptors or memory are short: that says nothing about
// the file, which might open a moment later.
Expected<std::optional<UniqueFile>> open_regular_file(const std::string& path);

// Whether a failed call's errno tells of a shortage of the process or the system
// (descriptors, memory) rather than of the file it was given.
bool is_shortage_errno(int error);

enum class ImageFormat { png, jpeg, other };

// The format announced by the first bytes of `file`, which is left at its start.
ImageFormat sniff_format(std::FILE* file);

}  // namespace platform::image
