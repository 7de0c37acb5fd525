#pragma once

// The mask file: a grey mask stretched to the source's size, written as an 8-bit grey PNG.

#include <cstdint>
#include <string>

#include "platform/expected.h"
#include "platform/pixels.h"
#include "platform/system/atomic_file.h"
#include "platform/system/spare_cpus.h"

namespace platform::image {

// Stretches `mask` bilinearly (half-pixel centres, independent axes) to exactly
// width x height and encodes it, row by row, as an 8-bit grey PNG into a file of the
// destination's folder that takes its name only when committed (and is synced by then);
// dropped uncommitted, it leaves nothing behind. Large masks are encoded in bands that
// CPUs borrowed from `spare` help with; the bytes are the same with or without them.
Expected<platform::system::AtomicFile> encode_grey_png_stretched(
    const GreyImage& mask, std::int64_t width, std::int64_t height,
    const platform::system::FolderEntry& destination, system::SpareCpus* spare = nullptr);

}  // namespace platform::image
