#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>

#include "platform/image/spng_context.h"

namespace platform::image {

// Reads the file for libspng without the chunks that it would keep in memory and count
// (text and suggested palettes), which the mask never uses: libspng refuses a file with
// more than 1000 of them, and the option that should raise that bound cannot. Left out,
// they cost nothing however many and however large they are.
class PngChunkFilter {
 public:
  explicit PngChunkFilter(std::FILE* file) : file_(file) {}

  // The stream callback of spng_set_png_stream; `user` is the filter.
  static int read(spng_ctx*, void* user, void* destination, std::size_t length);

  // Whether a chunk of this type never reaches libspng.
  static bool left_out(const std::uint8_t type[4]);

  // The data length of the IDAT chunk whose header was the last thing given, when none of
  // its data has been: where libspng stops after the chunks before the image data.
  std::optional<std::uint32_t> idat_just_begun() const;

 private:
  bool fill(std::uint8_t* destination, std::size_t length);
  bool next_chunk();

  std::FILE* file_;
  bool signature_given_ = false;
  std::uint8_t header_[8] = {};
  std::size_t header_size_ = 0;  // bytes of header_ to give, header_at_ of them given
  std::size_t header_at_ = 0;
  std::uint64_t passing_ = 0;  // bytes still to copy from the file as they are
};

// A 32-bit big-endian number, as PNG chunks store them.
inline std::uint32_t read_be32(const std::uint8_t* bytes) {
  return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 |
         std::uint32_t{bytes[2]} << 8 | bytes[3];
}

// Chunk lengths above this are invalid.
inline constexpr std::uint32_t kMaxPngChunkLength = 0x7FFFFFFF;

}  // namespace platform::image
