#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform::image {

// Reads the block headers of a deflate stream as zlib reads them, and refuses what zlib
// refuses where ISA-L does not look: a block whose Huffman codes are incomplete (zlib
// takes an incomplete code only for a lone 1-bit literal/length or distance code, and a
// block without distance codes), more than 286 literal/length or 30 distance codes, a
// repeat of code lengths before the first or past the last, and no end-of-block code.
// Everything within a block (a code that stands for no symbol, a length or distance that
// does not exist, a distance too far back) ISA-L refuses as zlib does, so the check reads
// no symbol: the inflate says where each block begins, and the check reads only the
// header there. A header comes in pieces, as the stream is read; one cut short is left to
// the inflate, which fails on it as zlib does.
class DeflateCodeCheck {
 public:
  // A block header begins with the low `bit_count` bits of `bits` (at most 64), followed by
  // `size` bytes of the stream; false once the header before, if one was still waiting,
  // holds what zlib refuses.
  bool begin_header(std::uint64_t bits, int bit_count, const std::uint8_t* bytes, std::size_t size);
  // Whether the header begun waits for more of the stream.
  bool waiting() const { return mode_ == Mode::kWaiting; }
  // The next bytes of the stream while a header waits for them; false once it holds what
  // zlib refuses.
  bool feed(const std::uint8_t* bytes, std::size_t size);
  // After the last byte: reads a header that waited for bytes that never came.
  bool end();

 private:
  enum class Mode { kIdle, kWaiting, kRefused };

  // Reads the waiting header from the bytes in hand, zeros past them.
  void read_header();
  bool dynamic_header();

  std::uint64_t peek() const;
  std::uint32_t bits(int count);

  std::vector<std::uint8_t> pending_;  // the header's bytes, then zero padding
  std::size_t size_ = 0;               // of them, the stream's
  std::size_t position_ = 0;           // in bits, from pending_'s start
  Mode mode_ = Mode::kIdle;
};

}  // namespace platform::image
