#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/system/cpu_features.h"

namespace platform::image {

// The vector paths of the deflater's search for the end of a run; each finds the same end.
inline constexpr system::VectorPath kMaskDeflatePaths[] = {system::VectorPath::portable,
                                                           system::VectorPath::sse2};

// A deflate encoder made for masks, whose rows are long runs of one value with short ramps
// between. Each run is its first byte and matches of the byte before it (distance 1), every
// other byte a literal: the parse of zlib's run-length strategy, found with a vector compare
// rather than byte by byte. The symbols of up to kBlockSymbols bytes' worth are kept and
// sent as one block in a Huffman code fitted to their counts, so files come out about the
// size of zlib's at level 1 with Z_RLE, in a fraction of its time. zlib inflates the stream
// to exactly the bytes added.
class MaskDeflater {
 public:
  static constexpr std::size_t kBlockSymbols = std::size_t{1} << 15;

  // Appends raw deflate data (no zlib header or trailer) to `out`, from its end on; `out`
  // must outlive the deflater and holds what it wrote once finish() has returned.
  explicit MaskDeflater(std::vector<std::uint8_t>& out);
  MaskDeflater(const MaskDeflater&) = delete;
  MaskDeflater& operator=(const MaskDeflater&) = delete;

  // Starts a new stream into `out`, keeping the memory of the last.
  void restart(std::vector<std::uint8_t>& out);

  // The next `count` bytes of the stream.
  void add(const std::uint8_t* bytes, std::size_t count);

  // Ends the data: with the final block, or, when `final` is false, on a byte boundary
  // with the stream left open (as zlib's sync flush does), so that the blocks of another
  // deflater may follow to make one stream. Nothing may be added after it but a restart.
  void finish(bool final);

  // Adler-32 of the bytes added since the start, as the zlib trailer of that data alone.
  std::uint32_t adler() const { return adler_; }

 private:
  void put(std::uint64_t bits, int count);
  void literal(std::uint8_t value);
  void end_run();
  void send_block(bool final);
  void reserve(std::size_t bytes);

  std::vector<std::uint8_t>* out_;
  system::VectorPath path_ = system::VectorPath::portable;  // chosen at each start
  std::size_t used_ = 0;                                    // bytes of *out_ written so far
  std::uint64_t bit_buffer_ = 0;
  int bit_count_ = 0;  // bits of bit_buffer_ not yet in *out_, fewer than 8 between puts
  bool have_previous_ = false;
  std::uint8_t previous_ = 0;  // the last byte added
  std::size_t run_ = 0;        // bytes since the last literal equal to it, not yet coded
  std::uint32_t adler_ = 1;
  // The block to come: a literal as its value, a match as 256 + its length; and the count
  // of each literal/length symbol among them.
  std::vector<std::uint16_t> symbols_;  // kBlockSymbols, `kept_` of them in use
  std::size_t kept_ = 0;
  std::array<std::uint32_t, 286> counts_{};
};

}  // namespace platform::image
