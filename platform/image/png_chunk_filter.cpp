/*
 * Feeds libspng a PNG file as one byte stream from which the chunks named in left_out() are
 * missing. Each read goes through fill(), which hands out what is left of the buffered chunk
 * header, then copies passing_ bytes straight from the file, and calls next_chunk() once both have
 * run out. The file position must stay in step with passing_, so nothing else may move it while
 * libspng is still reading.
 */
#include "platform/image/png_chunk_filter.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace platform::image {

int PngChunkFilter::read(spng_ctx*, void* user, void* destination, std::size_t length) {
  auto* filter = static_cast<PngChunkFilter*>(user);
  return filter->fill(static_cast<std::uint8_t*>(destination), length) ? 0 : SPNG_IO_EOF;
}

bool PngChunkFilter::left_out(const std::uint8_t type[4]) {
  const std::string_view name(reinterpret_cast<const char*>(type), 4);
  return name == "tEXt" || name == "zTXt" || name == "iTXt" || name == "sPLT";
}

std::optional<std::uint32_t> PngChunkFilter::idat_just_begun() const {
  // header_size_ stays 0 until the first chunk, so the signature alone never counts as a header
  // given.
  if (header_size_ != sizeof header_ || header_at_ != header_size_ ||
      std::memcmp(header_ + 4, "IDAT", 4) != 0) {
    return std::nullopt;
  }
  const std::uint32_t length = read_be32(header_);
  // The 4 is the checksum; a single data byte copied makes passing_ smaller and the answer empty.
  if (passing_ != std::uint64_t{length} + 4) return std::nullopt;
  return length;
}

bool PngChunkFilter::fill(std::uint8_t* destination, std::size_t length) {
  while (length > 0) {
    if (header_at_ == header_size_ && passing_ == 0 && !next_chunk()) return false;
    std::size_t n = 0;
    if (header_at_ < header_size_) {
      n = std::min(length, header_size_ - header_at_);
      std::memcpy(destination, header_ + header_at_, n);
      header_at_ += n;
    } else {
      n = static_cast<std::size_t>(std::min<std::uint64_t>(length, passing_));
      if (std::fread(destination, 1, n, file_) != n) return false;
      passing_ -= n;
    }
    destination += n;
    length -= n;
  }
  return true;
}

// Moves to the next part that libspng is given: the signature, then each chunk that is
// not left out, header, data and checksum.
bool PngChunkFilter::next_chunk() {
  if (!signature_given_) {
    signature_given_ = true;
    passing_ = 8;
    return true;
  }
  std::uint32_t length = 0;
  for (;;) {
    if (std::fread(header_, 1, sizeof header_, file_) != sizeof header_) return false;
    length = read_be32(header_);
    // An invalid length goes on to libspng, which refuses it.
    if (!left_out(header_ + 4) || length > kMaxPngChunkLength) break;
    // Skips data and checksum together: a tEXt chunk of 5 bytes moves the file on by 9.
    if (std::fseek(file_, static_cast<long>(length) + 4, SEEK_CUR) != 0) return false;
  }
  header_size_ = sizeof header_;
  header_at_ = 0;
  passing_ = std::uint64_t{length} + 4;
  return true;
}

}  // namespace platform::image
