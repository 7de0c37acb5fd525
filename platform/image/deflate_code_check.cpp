#include "platform/image/deflate_code_check.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace platform::image {
namespace {

// How many codes of each length one Huffman code has.
using Code = std::array<std::uint16_t, 16>;

constexpr std::uint8_t kPrecodeOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                            11, 4,  12, 3, 13, 2, 14, 1, 15};
// Past both codes' lengths at their longest: 3 + 14 + 19 * 3 bits, then 320 lengths of at
// most 7 bits and 7 extra bits.
constexpr std::size_t kHeaderBits = 3 + 14 + 57 + 320 * 14;
// The bits given before the bytes, at most 64, and the header's bytes after them.
constexpr std::size_t kHeaderBytes = 8 + (kHeaderBits + 7) / 8;
// Bytes kept in hand past the data, so that a 64-bit load never leaves the buffer.
constexpr std::size_t kPadding = 8;

enum class Role { kPrecode, kLiterals, kDistances };

// inflate_table's verdict: over-subscribed never; incomplete only for a literal/length or
// distance code of one 1-bit code. A precode of no codes reads every length as 0, so its
// block has no end-of-block code; a distance code of none serves a block of literals.
bool zlib_takes(const Code& code, Role role) {
  int longest = 15;
  while (longest >= 1 && code[longest] == 0) --longest;
  if (longest == 0) return role == Role::kDistances;
  int left = 1;
  for (int length = 1; length <= 15; ++length) {
    left = 2 * left - code[length];
    if (left < 0) return false;
  }
  return left == 0 || (role != Role::kPrecode && longest == 1);
}

Code count_lengths(const std::uint8_t* lengths, int symbols) {
  Code count{};
  for (int symbol = 0; symbol < symbols; ++symbol) ++count[lengths[symbol]];
  count[0] = 0;
  return count;
}

// The precode's symbol and code length for every 7 bits a code length may begin with, as
// they come in the stream; the code is complete, so each begins one.
struct PrecodeTable {
  std::array<std::uint8_t, 128> symbol{};
  std::array<std::uint8_t, 128> length{};
};

void build_precode_table(const std::uint8_t* lengths, PrecodeTable& table) {
  std::array<std::uint16_t, 16> count{};
  for (int symbol = 0; symbol < 19; ++symbol) ++count[lengths[symbol]];
  count[0] = 0;
  std::array<std::uint32_t, 16> next{};
  std::uint32_t canonical = 0;
  for (int length = 1; length <= 7; ++length) {
    canonical = (canonical + count[length - 1]) << 1;
    next[length] = canonical;
  }
  for (int symbol = 0; symbol < 19; ++symbol) {
    const int length = lengths[symbol];
    if (length == 0) continue;
    const std::uint32_t value = next[length]++;
    std::uint32_t reversed = 0;
    for (int bit = 0; bit < length; ++bit) reversed |= ((value >> bit) & 1u) << (length - 1 - bit);
    for (std::uint32_t at = reversed; at < 128; at += 1u << length) {
      table.symbol[at] = static_cast<std::uint8_t>(symbol);
      table.length[at] = static_cast<std::uint8_t>(length);
    }
  }
}

std::uint64_t load64(const std::uint8_t* at) {
  std::uint64_t word = 0;
  std::memcpy(&word, at, sizeof word);
  return word;  // little-endian, as deflate packs its bits
}

}  // namespace

bool DeflateCodeCheck::begin_header(std::uint64_t bits, int bit_count, const std::uint8_t* bytes,
                                    std::size_t size) {
  // The header before lies wholly before this one, so all of it is in hand.
  if (mode_ == Mode::kWaiting) read_header();
  if (mode_ == Mode::kRefused) return false;
  pending_.assign(kHeaderBytes + kPadding, 0);
  // The given bits end where the bytes begin, on a byte boundary.
  const int pad = (8 - bit_count % 8) % 8;
  const std::uint64_t given = bit_count == 64 ? bits : bits & ((std::uint64_t{1} << bit_count) - 1);
  const auto prefix = static_cast<std::size_t>((bit_count + pad) / 8);
  for (std::size_t i = 0; i < prefix; ++i) {
    // The pad bits go below the given ones, which may fill the whole 64-bit word.
    const std::uint64_t shifted = i == 0 ? given << pad : given >> (8 * i - pad);
    pending_[i] = static_cast<std::uint8_t>(shifted);
  }
  size_ = prefix;
  position_ = static_cast<std::size_t>(pad);
  mode_ = Mode::kWaiting;
  return feed(bytes, size);
}

bool DeflateCodeCheck::feed(const std::uint8_t* bytes, std::size_t size) {
  if (mode_ != Mode::kWaiting) return mode_ != Mode::kRefused;
  const std::size_t taken = std::min(size, kHeaderBytes - size_);
  if (taken > 0) std::memcpy(pending_.data() + size_, bytes, taken);
  size_ += taken;
  if (size_ * 8 >= position_ + kHeaderBits) read_header();
  return mode_ != Mode::kRefused;
}

bool DeflateCodeCheck::end() {
  if (mode_ == Mode::kWaiting) read_header();
  return mode_ != Mode::kRefused;
}

std::uint64_t DeflateCodeCheck::peek() const {
  const std::size_t byte = position_ / 8;
  if (byte >= size_) return 0;
  return load64(pending_.data() + byte) >> (position_ % 8);
}

std::uint32_t DeflateCodeCheck::bits(int count) {
  const auto value = static_cast<std::uint32_t>(peek() & ((std::uint64_t{1} << count) - 1));
  position_ += static_cast<std::size_t>(count);
  return value;
}

// Past the bytes in hand the header reads zeros: only a header cut short reads so far, and
// the inflate fails on that whatever the check says.
void DeflateCodeCheck::read_header() {
  bits(1);  // the last block or not, which the inflate follows
  bool taken = true;
  switch (bits(2)) {
    case 0: {
      position_ = (position_ + 7) & ~std::size_t{7};
      const std::uint32_t length = bits(16);
      const std::uint32_t complement = bits(16);
      taken = length == (~complement & 0xFFFFu);
      break;
    }
    case 1:
      break;
    case 2:
      taken = dynamic_header();
      break;
    default:
      taken = false;
  }
  if (position_ > size_ * 8) taken = true;
  mode_ = taken ? Mode::kIdle : Mode::kRefused;
}

bool DeflateCodeCheck::dynamic_header() {
  const int literal_count = static_cast<int>(bits(5)) + 257;
  const int distance_count = static_cast<int>(bits(5)) + 1;
  const int precode_count = static_cast<int>(bits(4)) + 4;
  if (literal_count > 286 || distance_count > 30) return false;
  std::uint8_t precode_lengths[19] = {};
  for (int i = 0; i < precode_count; ++i) {
    precode_lengths[kPrecodeOrder[i]] = static_cast<std::uint8_t>(bits(3));
  }
  if (!zlib_takes(count_lengths(precode_lengths, 19), Role::kPrecode)) return false;
  PrecodeTable precode;
  build_precode_table(precode_lengths, precode);

  std::uint8_t lengths[320] = {};
  const int wanted = literal_count + distance_count;
  for (int have = 0; have < wanted;) {
    const std::uint64_t next = peek() & 127;
    const int symbol = precode.symbol[next];
    position_ += precode.length[next];
    if (symbol < 16) {
      lengths[have++] = static_cast<std::uint8_t>(symbol);
      continue;
    }
    std::uint8_t repeated = 0;
    int copies = 0;
    if (symbol == 16) {
      if (have == 0) return false;
      repeated = lengths[have - 1];
      copies = 3 + static_cast<int>(bits(2));
    } else if (symbol == 17) {
      copies = 3 + static_cast<int>(bits(3));
    } else {
      copies = 11 + static_cast<int>(bits(7));
    }
    if (have + copies > wanted) return false;
    std::fill(lengths + have, lengths + have + copies, repeated);
    have += copies;
  }
  if (lengths[256] == 0) return false;
  return zlib_takes(count_lengths(lengths, literal_count), Role::kLiterals) &&
         zlib_takes(count_lengths(lengths + literal_count, distance_count), Role::kDistances);
}

}  // namespace platform::image
