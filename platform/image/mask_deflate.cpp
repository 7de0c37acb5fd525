#include "platform/image/mask_deflate.h"

#include <isa-l.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#if PELMORA_X86_PATHS
#include <emmintrin.h>
#endif

namespace platform::image {
namespace {

constexpr std::uint32_t kEndOfBlock = 256;
constexpr std::uint32_t kMinMatch = 3;
constexpr std::uint32_t kMaxMatch = 258;
constexpr std::uint32_t kMatchSymbol = 256;  // a kept symbol kMatchSymbol + n: a match of n
constexpr int kMaxCodeLength = 15;
constexpr int kMaxCodeLengthCodeLength = 7;

// Base lengths and extra bits of the length symbols 257 to 285 (RFC 1951, 3.2.5).
constexpr std::array<std::uint32_t, 29> kLengthBase = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                                       15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                                       67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<std::uint32_t, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                        2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};

// Which of the 29 length symbols codes each match length.
constexpr std::array<std::uint8_t, kMaxMatch + 1> kLengthIndex = [] {
  std::array<std::uint8_t, kMaxMatch + 1> index{};
  for (std::uint32_t length = kMinMatch; length <= kMaxMatch; ++length) {
    std::size_t k = kLengthBase.size() - 1;
    while (kLengthBase[k] > length) --k;
    index[length] = static_cast<std::uint8_t>(k);
  }
  return index;
}();

// The order in which the code lengths of the code-length code are sent.
constexpr std::array<std::uint8_t, 19> kCodeLengthOrder = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                           11, 4,  12, 3, 13, 2, 14, 1, 15};

// Huffman codes are sent from their top bit down.
std::uint32_t reversed(std::uint32_t code, std::uint32_t length) {
  std::uint32_t out = 0;
  for (std::uint32_t i = 0; i < length; ++i) out |= ((code >> i) & 1) << (length - 1 - i);
  return out;
}

// Lengths of a Huffman code for `counts` (0 for an unused symbol), none over `limit`. At
// least two symbols get a code, so that every code is complete, as some inflaters insist.
template <std::size_t N>
std::array<std::uint8_t, N> code_lengths(std::array<std::uint32_t, N> counts, int limit) {
  std::size_t used = 0;
  for (const std::uint32_t count : counts) used += count != 0 ? 1 : 0;
  for (std::size_t symbol = 0; used < 2; ++symbol) {
    if (counts[symbol] == 0) {
      counts[symbol] = 1;
      ++used;
    }
  }
  std::array<std::uint8_t, N> lengths{};
  while (true) {
    // Leaves sorted by count (ties by symbol); inner nodes are made in order of weight, so
    // the two lightest nodes are always at the heads of the two lists.
    std::array<std::uint64_t, N> leaves{};  // count << 16 | symbol
    std::size_t leaf_count = 0;
    for (std::size_t symbol = 0; symbol < N; ++symbol) {
      if (counts[symbol] != 0) leaves[leaf_count++] = std::uint64_t{counts[symbol]} << 16 | symbol;
    }
    std::sort(leaves.begin(), leaves.begin() + static_cast<std::ptrdiff_t>(leaf_count));
    std::array<std::uint64_t, N> inner_weight{};
    std::array<std::size_t, 2 * N> parent{};  // leaves by symbol, then inner node N + i
    std::size_t next_leaf = 0;
    std::size_t next_inner = 0;
    std::size_t inner_count = 0;
    const auto take_lightest = [&]() -> std::pair<std::uint64_t, std::size_t> {
      if (next_leaf < leaf_count &&
          (next_inner == inner_count || (leaves[next_leaf] >> 16) <= inner_weight[next_inner])) {
        const std::uint64_t leaf = leaves[next_leaf++];
        return {leaf >> 16, static_cast<std::size_t>(leaf & 0xffff)};
      }
      const std::size_t inner = next_inner++;
      return {inner_weight[inner], N + inner};
    };
    while (leaf_count - next_leaf + inner_count - next_inner > 1) {
      const auto [weight_a, node_a] = take_lightest();
      const auto [weight_b, node_b] = take_lightest();
      parent[node_a] = parent[node_b] = N + inner_count;
      inner_weight[inner_count++] = weight_a + weight_b;
    }
    // The root is the last inner node; every other inner node's parent comes after it.
    std::array<std::uint8_t, 2 * N> depth{};
    for (std::size_t inner = inner_count - 1; inner-- > 0;) {
      depth[N + inner] = static_cast<std::uint8_t>(depth[parent[N + inner]] + 1);
    }
    int deepest = 0;
    for (std::size_t symbol = 0; symbol < N; ++symbol) {
      if (counts[symbol] == 0) continue;
      depth[symbol] = static_cast<std::uint8_t>(depth[parent[symbol]] + 1);
      deepest = std::max<int>(deepest, depth[symbol]);
    }
    if (deepest <= limit) {
      for (std::size_t symbol = 0; symbol < N; ++symbol) {
        lengths[symbol] = counts[symbol] != 0 ? depth[symbol] : 0;
      }
      return lengths;
    }
    // Too deep: halve the counts (none below 1) and build again, flatter.
    for (std::uint32_t& count : counts) count = (count + 1) / 2;
  }
}

// The canonical codes of `lengths`, as sent: first bit lowest.
template <std::size_t N>
std::array<std::uint32_t, N> canonical_codes(const std::array<std::uint8_t, N>& lengths) {
  std::array<std::uint32_t, kMaxCodeLength + 2> of_length{};
  for (const std::uint8_t length : lengths) ++of_length[length];
  of_length[0] = 0;
  std::array<std::uint32_t, kMaxCodeLength + 2> next{};
  std::uint32_t code = 0;
  for (int bits = 1; bits <= kMaxCodeLength; ++bits) {
    code = (code + of_length[bits - 1]) << 1;
    next[bits] = code;
  }
  std::array<std::uint32_t, N> codes{};
  for (std::size_t symbol = 0; symbol < N; ++symbol) {
    if (lengths[symbol] != 0) codes[symbol] = reversed(next[lengths[symbol]]++, lengths[symbol]);
  }
  return codes;
}

// Deflate's fixed literal/length code (RFC 1951, 3.2.6): its lengths and codes. Symbols
// 286 and 287 are never sent but take their place in the code.
struct FixedCode {
  std::array<std::uint8_t, 286> lengths{};
  std::array<std::uint32_t, 286> codes{};
};
const FixedCode& fixed_code() {
  static const FixedCode code = [] {
    std::array<std::uint8_t, 288> lengths{};
    for (std::size_t symbol = 0; symbol < lengths.size(); ++symbol) {
      lengths[symbol] = symbol < 144 ? 8 : symbol < 256 ? 9 : symbol < 280 ? 7 : 8;
    }
    const std::array<std::uint32_t, 288> codes = canonical_codes(lengths);
    FixedCode fixed;
    std::copy_n(lengths.begin(), fixed.lengths.size(), fixed.lengths.begin());
    std::copy_n(codes.begin(), fixed.codes.size(), fixed.codes.begin());
    return fixed;
  }();
  return code;
}

// How many of the first `count` bytes equal `value`, from `i` on: eight at a time where
// words are little-endian, then one at a time.
std::size_t equal_prefix_from(const std::uint8_t* bytes, std::size_t i, std::size_t count,
                              std::uint8_t value) {
  if constexpr (std::endian::native == std::endian::little) {
    const std::uint64_t pattern = value * std::uint64_t{0x0101010101010101};
    for (; i + 8 <= count; i += 8) {
      std::uint64_t word = 0;
      std::memcpy(&word, bytes + i, 8);
      if (const std::uint64_t differ = word ^ pattern; differ != 0) {
        return i + static_cast<std::size_t>(std::countr_zero(differ)) / 8;
      }
    }
  }
  while (i < count && bytes[i] == value) ++i;
  return i;
}

#if PELMORA_X86_PATHS
// Sixteen at a time.
__attribute__((target("sse2"))) std::size_t equal_prefix_sse2(const std::uint8_t* bytes,
                                                              std::size_t count,
                                                              std::uint8_t value) {
  std::size_t i = 0;
  const __m128i pattern = _mm_set1_epi8(static_cast<char>(value));
  for (; i + 16 <= count; i += 16) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
    const auto differ =
        static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, pattern))) ^ 0xffffU;
    if (differ != 0) return i + static_cast<std::size_t>(std::countr_zero(differ));
  }
  while (i < count && bytes[i] == value) ++i;
  return i;
}
#endif

std::size_t equal_prefix(const std::uint8_t* bytes, std::size_t count, std::uint8_t value,
                         system::VectorPath path) {
#if PELMORA_X86_PATHS
  if (path == system::VectorPath::sse2) return equal_prefix_sse2(bytes, count, value);
#else
  (void)path;
#endif
  return equal_prefix_from(bytes, 0, count, value);
}

}  // namespace

MaskDeflater::MaskDeflater(std::vector<std::uint8_t>& out) : symbols_(kBlockSymbols) {
  restart(out);
}

void MaskDeflater::restart(std::vector<std::uint8_t>& out) {
  out_ = &out;
  path_ = system::best_path(kMaskDeflatePaths);
  used_ = out.size();
  bit_buffer_ = 0;
  bit_count_ = 0;
  have_previous_ = false;
  run_ = 0;
  adler_ = 1;
  kept_ = 0;
  counts_.fill(0);
}

void MaskDeflater::reserve(std::size_t bytes) {
  // put() stores eight bytes at a time at the end.
  const std::size_t needed = used_ + bytes + 8;
  if (out_->size() < needed) out_->resize(std::max(needed, 2 * out_->size()));
}

inline void MaskDeflater::put(std::uint64_t bits, int count) {
  bit_buffer_ |= bits << bit_count_;
  bit_count_ += count;
  std::uint8_t* const end = out_->data() + used_;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(end, &bit_buffer_, 8);
  } else {
    for (int i = 0; i < 8; ++i) end[i] = static_cast<std::uint8_t>(bit_buffer_ >> (8 * i));
  }
  const int whole_bytes = bit_count_ >> 3;
  used_ += static_cast<std::size_t>(whole_bytes);
  bit_buffer_ >>= 8 * whole_bytes;
  bit_count_ &= 7;
}

inline void MaskDeflater::literal(std::uint8_t value) {
  symbols_[kept_++] = value;
  ++counts_[value];
  if (kept_ == kBlockSymbols) send_block(false);
}

void MaskDeflater::end_run() {
  std::size_t run = run_;
  run_ = 0;
  if (run < kMinMatch) {
    for (; run > 0; --run) literal(previous_);
    return;
  }
  while (run > 0) {
    // Never leave less than a match's shortest.
    const std::size_t length =
        run <= kMaxMatch ? run : (run - kMaxMatch >= kMinMatch ? kMaxMatch : run - kMinMatch);
    symbols_[kept_++] = static_cast<std::uint16_t>(kMatchSymbol + length);
    ++counts_[257 + kLengthIndex[length]];
    if (kept_ == kBlockSymbols) send_block(false);
    run -= length;
  }
}

void MaskDeflater::add(const std::uint8_t* bytes, std::size_t count) {
  if (count == 0) return;
  adler_ = isal_adler32(adler_, bytes, count);
  std::size_t i = 0;
  if (!have_previous_) {
    previous_ = bytes[0];
    have_previous_ = true;
    literal(previous_);
    i = 1;
  }
  while (true) {
    const std::size_t same = equal_prefix(bytes + i, count - i, previous_, path_);
    run_ += same;
    i += same;
    if (i == count) return;
    if (run_ != 0) end_run();
    // The bytes that differ from the one before are literals; the first that does not
    // may begin a run.
    do {
      previous_ = bytes[i++];
      literal(previous_);
    } while (i < count && bytes[i] != previous_);
  }
}

// One block of dynamic codes (RFC 1951, 3.2.7) for the symbols kept, which it clears.
void MaskDeflater::send_block(bool final) {
  ++counts_[kEndOfBlock];
  const std::array<std::uint8_t, 286> lengths = code_lengths(counts_, kMaxCodeLength);
  const std::array<std::uint32_t, 286> codes = canonical_codes(lengths);
  // Distance code 0 (distance 1) is the only one used; code 1 only completes the code.
  constexpr std::size_t kDistanceCodes = 2;
  std::size_t literal_codes = 286;
  while (lengths[literal_codes - 1] == 0) --literal_codes;

  // The code lengths, with runs of a length sent as repeats (symbols 16, 17 and 18), and
  // each code-length symbol's extra bits beside it.
  std::array<std::uint8_t, 286 + kDistanceCodes> all{};
  std::copy_n(lengths.begin(), literal_codes, all.begin());
  all[literal_codes] = all[literal_codes + 1] = 1;
  const std::size_t total = literal_codes + kDistanceCodes;
  std::vector<std::pair<std::uint8_t, std::uint8_t>> sent;
  sent.reserve(total);
  std::array<std::uint32_t, 19> length_counts{};
  const auto send = [&](std::uint8_t symbol, std::uint8_t extra) {
    sent.emplace_back(symbol, extra);
    ++length_counts[symbol];
  };
  for (std::size_t i = 0; i < total;) {
    const std::uint8_t length = all[i];
    std::size_t run = 1;
    while (i + run < total && all[i + run] == length) ++run;
    i += run;
    if (length == 0) {
      for (; run >= 11; run -= std::min<std::size_t>(run, 138)) {
        send(18, static_cast<std::uint8_t>(std::min<std::size_t>(run, 138) - 11));
      }
      if (run >= 3) {
        send(17, static_cast<std::uint8_t>(run - 3));
        run = 0;
      }
    } else {
      send(length, 0);
      --run;
      for (; run >= 3; run -= std::min<std::size_t>(run, 6)) {
        send(16, static_cast<std::uint8_t>(std::min<std::size_t>(run, 6) - 3));
      }
    }
    for (; run > 0; --run) send(length, 0);
  }
  const std::array<std::uint8_t, 19> length_lengths =
      code_lengths(length_counts, kMaxCodeLengthCodeLength);
  const std::array<std::uint32_t, 19> length_codes = canonical_codes(length_lengths);
  std::size_t length_codes_sent = 19;
  while (length_codes_sent > 4 && length_lengths[kCodeLengthOrder[length_codes_sent - 1]] == 0) {
    --length_codes_sent;
  }

  // The bits of the block each way: with the fitted codes and their header, or with the
  // fixed codes, which small blocks do better with.
  constexpr std::array<int, 3> kRepeatBits = {2, 3, 7};
  std::uint64_t header_bits = 5 + 5 + 4 + 3 * length_codes_sent;
  for (const auto& [symbol, extra] : sent) {
    header_bits += length_lengths[symbol] + (symbol >= 16 ? kRepeatBits[symbol - 16] : 0);
  }
  const FixedCode& fixed_codes = fixed_code();
  const std::array<std::uint8_t, 286>& fixed = fixed_codes.lengths;
  std::uint64_t fitted_bits = header_bits;
  std::uint64_t fixed_bits = 0;
  for (std::size_t symbol = 0; symbol < 286; ++symbol) {
    fitted_bits += std::uint64_t{counts_[symbol]} * lengths[symbol];
    fixed_bits += std::uint64_t{counts_[symbol]} * fixed[symbol];
  }
  std::uint64_t matches = 0;
  for (std::size_t k = 0; k < kLengthBase.size(); ++k) matches += counts_[257 + k];
  fitted_bits += matches;  // the one-bit distance code
  fixed_bits += 5 * matches;
  const bool fitted = fitted_bits < fixed_bits;

  // At most 21 bits a symbol, and a header of well under 600 bytes.
  reserve(600 + 3 * kept_);
  if (fitted) {
    put(final ? 0b101 : 0b100, 3);  // BFINAL, then BTYPE 2: dynamic codes
    put(literal_codes - 257, 5);
    put(kDistanceCodes - 1, 5);
    put(length_codes_sent - 4, 4);
    for (std::size_t i = 0; i < length_codes_sent; ++i) {
      put(length_lengths[kCodeLengthOrder[i]], 3);
    }
    for (const auto& [symbol, extra] : sent) {
      put(length_codes[symbol], length_lengths[symbol]);
      if (symbol >= 16) put(extra, kRepeatBits[symbol - 16]);
    }
  } else {
    put(final ? 0b011 : 0b010, 3);  // BFINAL, then BTYPE 1: fixed codes
  }
  const std::array<std::uint8_t, 286>& used_lengths = fitted ? lengths : fixed;
  const std::array<std::uint32_t, 286>& used_codes = fitted ? codes : fixed_codes.codes;
  const std::uint32_t distance_bits = fitted ? 1 : 5;

  // Every kept symbol as one code: a literal's, or a match's length code, its extra bits
  // and distance code 0.
  struct Code {
    std::uint32_t bits;
    std::uint32_t count;
  };
  std::array<Code, kMatchSymbol + kMaxMatch + 1> table{};
  for (std::uint32_t value = 0; value < 256; ++value) {
    table[value] = {used_codes[value], used_lengths[value]};
  }
  for (std::uint32_t length = kMinMatch; length <= kMaxMatch; ++length) {
    const std::size_t k = kLengthIndex[length];
    const std::uint32_t symbol_length = used_lengths[257 + k];
    table[kMatchSymbol + length] = {used_codes[257 + k] | (length - kLengthBase[k])
                                                              << symbol_length,
                                    symbol_length + kLengthExtra[k] + distance_bits};
  }
  for (std::size_t i = 0; i < kept_; ++i) {
    const Code code = table[symbols_[i]];
    put(code.bits, static_cast<int>(code.count));
  }
  put(used_codes[kEndOfBlock], used_lengths[kEndOfBlock]);
  kept_ = 0;
  counts_.fill(0);
}

void MaskDeflater::finish(bool final) {
  end_run();
  send_block(final);
  reserve(8);
  if (!final) {
    put(0b000, 3);  // an empty stored block: to the byte boundary, then lengths 0 and ~0
    put(0, (8 - bit_count_) & 7);
    put(0xffff0000U, 32);
  }
  put(0, (8 - bit_count_) & 7);
  out_->resize(used_);
}

}  // namespace platform::image
