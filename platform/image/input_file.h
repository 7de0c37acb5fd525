#pragma once

#include <cstdio>
#include <optional>
#include <string>

#include "platform/handles.h"

namespace platform::image {

using UniqueFile = Owned<std::FILE, &std::fclose>;

// Opens `path` for reading when it is a regular file once links are followed. The open
// itself never blocks, so a FIFO, a device or a folder is refused without being read.
std::optional<UniqueFile> open_regular_file(const std::string& path);

enum class ImageFormat { kPng, kJpeg, kOther };

// The format announced by the first bytes of `file`, which is left at its start.
ImageFormat sniff_format(std::FILE* file);

}  // namespace platform::image
