#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include "platform/image/deflate_code_check.h"

struct inflate_state;

namespace platform::image {

// Adler-32 (zlib's checksum) of `bytes` after `adler`, with ISA-L, clean for the vector
// code that follows it.
std::uint32_t png_adler32(std::uint32_t adler, const std::uint8_t* bytes, std::size_t count);

// The first stage of the PNG fast path: the image data of a file, its IDAT chunks read in
// order with every chunk checksum checked, inflated by ISA-L into the filtered rows (each a
// filter byte and the row's bytes). It fails on anything it does not expect rather than
// guess, so that every file it reads whole is one libspng reads the same. ISA-L decodes a
// block whose Huffman codes are incomplete as long as the unused codes never occur, where
// zlib refuses the block outright: ISA-L is made to stop at the end of every block, and a
// DeflateCodeCheck reads the header of the next where it begins, as zlib would.
class PngIdatInflater {
 public:
  // `file` stands just after the header of the first IDAT chunk, `first_length` bytes long.
  PngIdatInflater(std::FILE* file, std::uint32_t first_length);
  ~PngIdatInflater();
  PngIdatInflater(const PngIdatInflater&) = delete;
  PngIdatInflater& operator=(const PngIdatInflater&) = delete;

  // Reads the zlib header; false unless it is one zlib reads as PNG asks (deflate, a
  // window of at most 32 KiB, no preset dictionary).
  bool start();

  // Inflates the next `bytes` bytes of the stream into `out`; false on damage, or when the
  // stream ends first. Their Adler-32 is kept unless it is left to the caller.
  bool inflate(std::uint8_t* out, std::size_t bytes);

  // Whether inflate() keeps the Adler-32 (from the start, as made), or leaves it to the
  // caller, who works it out with png_adler32 on another thread if it likes, from adler()
  // on, and checks it against finish_stream()'s. May change between inflate() calls.
  void keep_adler(bool keep) { keeps_adler_ = keep; }
  // The Adler-32 of the bytes inflated while it was kept.
  std::uint32_t adler() const { return adler_; }

  // After the last row: the Adler-32 the stream ends with, when it ends there, nothing
  // follows it in the IDAT chunks, and the file goes on past ancillary chunks (EXIF data
  // within `exif_room` bytes of libspng's chunk cache) to a proper IEND; empty otherwise.
  std::optional<std::uint32_t> finish_stream(std::size_t exif_room);

  // The same, true when all that holds and the Adler-32 is that of the bytes inflated.
  bool finish(std::size_t exif_room);

 private:
  // Copies IDAT data on from the file; 0 at the end of the IDAT chunks or on an error.
  std::size_t read_idat(std::uint8_t* out, std::size_t capacity);
  // Gives ISA-L more input when it has used all it had, if there is more; false on damage.
  bool refill();
  // One call of ISA-L with input refilled; false on damage or when nothing moves.
  bool step();
  // Before ISA-L reads a block header: the header handed to the check, and the block marked
  // the last, so that ISA-L stops at its end; false at the end of the data.
  bool begin_block();
  // Where ISA-L stopped at the end of a block that is not the last: the next one begun,
  // with the window of output it refers back to; false if ISA-L will not take it up.
  bool continue_after_block();
  // Output from `unsaved_` up to `end` kept in the window.
  void keep_window(const std::uint8_t* end);
  bool ends_with_iend(std::size_t exif_room);
  // The next byte after the deflate data, from ISA-L's bits or the chunks; false at the end.
  bool next_stream_byte(std::uint8_t& byte);

  std::FILE* file_;
  std::unique_ptr<inflate_state> state_;
  std::vector<std::uint8_t> input_;
  DeflateCodeCheck check_;
  bool block_begun_ = false;          // ISA-L reads or has read this block's header, made the last
  bool last_block_ = false;           // the header's own word on that
  std::vector<std::uint8_t> window_;  // the last output, up to deflate's 32 KiB
  const std::uint8_t* unsaved_ = nullptr;  // output from here on is not in window_ yet
  std::uint32_t chunk_left_;               // data bytes of the current IDAT chunk not yet read
  std::uint32_t chunk_crc_;                // of its type and the data read so far
  bool keeps_adler_ = true;
  std::uint32_t adler_ = 1;  // of the bytes inflated, while kept
  bool idat_ended_ = false;  // next_header_ holds the header that follows the IDAT chunks
  bool failed_ = false;
  std::uint8_t next_header_[8] = {};
};

}  // namespace platform::image
