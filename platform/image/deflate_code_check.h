#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform::image {

// Reads a deflate stream as zlib reads it, symbol by symbol but making none of its output,
// and refuses what zlib refuses where ISA-L does not look: a block whose Huffman codes are
// incomplete (zlib takes an incomplete code only for a lone 1-bit literal/length or
// distance code, and a block without distance codes), more than 286 literal/length or 30
// distance codes, a repeat of code lengths before the first or past the last, no
// end-of-block code, and a code that stands for no symbol, or for a length or distance
// that does not exist. The stream comes in pieces, as it is read. A stream cut short is
// left to the inflate, which fails on it as zlib does.
class DeflateCodeCheck {
 public:
  // Takes the next piece of the stream; false once it holds what zlib refuses.
  bool feed(const std::uint8_t* bytes, std::size_t size);
  // After the last piece: reads what was held back for want of the bytes after it.
  bool end();

  // Lengths and canonical order of one Huffman code, as a block header gives them.
  struct Code {
    int symbols = 0;
    std::array<std::uint8_t, 320> lengths{};
    std::array<std::uint16_t, 16> count{};
    std::array<std::uint16_t, 320> sorted{};  // by code length, then by symbol
  };

 private:
  enum class Mode { kHeader, kStored, kCoded, kDone, kRefused };

  void run(bool at_end);
  bool block_header();
  bool dynamic_header();
  void coded_symbols(bool at_end);

  std::uint64_t peek() const;
  std::uint32_t bits(int count);

  std::vector<std::uint8_t> pending_;  // bytes not yet read past, then zero padding
  std::size_t size_ = 0;               // of them, the stream's
  std::size_t position_ = 0;           // in bits, from pending_'s start
  Mode mode_ = Mode::kHeader;
  bool last_block_ = false;
  bool fixed_codes_ = false;  // the tables hold the fixed codes
  std::uint32_t stored_left_ = 0;
  Code literals_;
  Code distances_;
  std::vector<std::uint16_t> literal_table_;
  std::vector<std::uint16_t> distance_table_;
};

}  // namespace platform::image
