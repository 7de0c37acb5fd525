/*
 * Refuses a bad mask or size before anything touches the disk, then creates the uncommitted file
 * and has the band encoder write through its descriptor. The caller gets the open file and decides
 * whether to commit it.
 */
#include "platform/image/write_grey_png.h"

#include <cerrno>
#include <system_error>

#include "platform/image/decode_limits.h"
#include "platform/image/grey_png_bands.h"
#include "platform/system/atomic_file.h"

namespace platform::image {

Expected<platform::system::AtomicFile> encode_grey_png_stretched(
    const GreyImage& mask, std::int64_t width, std::int64_t height,
    const platform::system::FolderEntry& destination, system::SpareCpus* spare) {
  // The sides are tested before the product because a negative one would convert to a huge size_t;
  // the cast keeps the multiplication out of int, where it could overflow.
  const bool mask_valid = mask.width > 0 && mask.height > 0 &&
                          mask.pixels.size() == static_cast<std::size_t>(mask.width) * mask.height;
  if (!mask_valid || width < 1 || height < 1 || width > kMaxSourceSide || height > kMaxSourceSide) {
    return Failure{std::system_category().message(EINVAL)};
  }
  Expected<platform::system::AtomicFile> file = platform::system::AtomicFile::create(destination);
  if (!file) return file.failure();
  // A mask too small for bands is one band, on this thread alone.
  const std::int64_t band_rows = rows_per_band(width, height);
  Expected<Done> encoded =
      band_rows > 0 ? encode_stretched_in_bands(mask, width, height, band_rows, file->fd(), spare)
                    : encode_stretched_in_bands(mask, width, height, height, file->fd(), nullptr);
  // Returning here destroys `file` uncommitted, so a partly written PNG does not take the name.
  if (!encoded) return encoded.failure();
  return file;
}

}  // namespace platform::image
