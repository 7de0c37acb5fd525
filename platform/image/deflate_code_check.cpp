#include "platform/image/deflate_code_check.h"

#include <algorithm>
#include <cstring>

namespace platform::image {
namespace {

using Code = DeflateCodeCheck::Code;

// Table entries: the bits a symbol takes with its extra bits, and what it is.
constexpr int kLiteralRootBits = 12;
constexpr int kDistanceRootBits = 8;
constexpr std::uint16_t kSkipMask = 31;
constexpr int kKindShift = 5;
enum Kind : std::uint16_t { kLiteral = 0, kLength = 1, kEndOfBlock = 2, kInvalid = 3 };

constexpr std::uint8_t kLengthExtraBits[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                               2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::uint8_t kDistanceExtraBits[30] = {0, 0, 0,  0,  1,  1,  2,  2,  3,  3,
                                                 4, 4, 5,  5,  6,  6,  7,  7,  8,  8,
                                                 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr std::uint8_t kPrecodeOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                            11, 4,  12, 3, 13, 2, 14, 1, 15};
// Past both codes' lengths at their longest: 3 + 14 + 19 * 3 bits, then 320 lengths of at
// most 7 bits and 7 extra bits.
constexpr std::size_t kHeaderBits = 3 + 14 + 57 + 320 * 14;
// Bytes kept in hand past the data, so that a 64-bit load never leaves the buffer.
constexpr std::size_t kPadding = 64;

enum class Role { kPrecode, kLiterals, kDistances };

// inflate_table's verdict: over-subscribed never; incomplete only for a literal/length or
// distance code of one 1-bit code. A precode of no codes reads every length as 0, so its
// block has no end-of-block code; a distance code of none serves a block of literals.
bool zlib_takes(const Code& code, Role role) {
  int longest = 15;
  while (longest >= 1 && code.count[longest] == 0) --longest;
  if (longest == 0) return role == Role::kDistances;
  int left = 1;
  for (int length = 1; length <= 15; ++length) {
    left = 2 * left - code.count[length];
    if (left < 0) return false;
  }
  return left == 0 || (role != Role::kPrecode && longest == 1);
}

void set_lengths(Code& code, const std::uint8_t* lengths, int symbols) {
  code.symbols = symbols;
  std::copy(lengths, lengths + symbols, code.lengths.begin());
  code.count.fill(0);
  for (int symbol = 0; symbol < symbols; ++symbol) ++code.count[lengths[symbol]];
  code.count[0] = 0;
  std::array<std::uint16_t, 16> offset{};
  for (int length = 1; length < 15; ++length) {
    offset[length + 1] = static_cast<std::uint16_t>(offset[length] + code.count[length]);
  }
  for (int symbol = 0; symbol < symbols; ++symbol) {
    if (lengths[symbol] != 0)
      code.sorted[offset[lengths[symbol]]++] = static_cast<std::uint16_t>(symbol);
  }
}

std::uint16_t literal_entry(int symbol, int length) {
  if (symbol < 256) return static_cast<std::uint16_t>(length);
  if (symbol == 256) return static_cast<std::uint16_t>(length | kEndOfBlock << kKindShift);
  if (symbol > 285) return static_cast<std::uint16_t>(length | kInvalid << kKindShift);
  return static_cast<std::uint16_t>((length + kLengthExtraBits[symbol - 257]) | kLength
                                                                                    << kKindShift);
}

std::uint16_t distance_entry(int symbol, int length) {
  if (symbol >= 30) return static_cast<std::uint16_t>(length | kInvalid << kKindShift);
  return static_cast<std::uint16_t>(length + kDistanceExtraBits[symbol]);
}

// Entries for every code of at most `root` bits, indexed by the code's first bits as they
// come in the stream; 0 where a longer code, or none, begins.
void build_table(const Code& code, int root, std::vector<std::uint16_t>& table,
                 std::uint16_t (*entry)(int, int)) {
  table.assign(std::size_t{1} << root, 0);
  std::array<std::uint32_t, 16> next{};
  std::uint32_t canonical = 0;
  for (int length = 1; length <= 15; ++length) {
    canonical = (canonical + code.count[length - 1]) << 1;
    next[length] = canonical;
  }
  for (int symbol = 0; symbol < code.symbols; ++symbol) {
    const int length = code.lengths[symbol];
    if (length == 0) continue;
    const std::uint32_t value = next[length]++;
    if (length > root) continue;
    std::uint32_t reversed = 0;
    for (int bit = 0; bit < length; ++bit) reversed |= ((value >> bit) & 1u) << (length - 1 - bit);
    const std::uint16_t filled = entry(symbol, length);
    for (std::uint32_t at = reversed; at < table.size(); at += 1u << length) table[at] = filled;
  }
}

// Literal entries made to skip every whole literal code that the root bits hold, which
// breaks the chain of one look-up per symbol: literals are what photos are mostly made of.
// An entry's bits past its first code index an entry that is already final.
void join_literals(std::vector<std::uint16_t>& table, int root) {
  for (std::size_t index = 0; index < table.size(); ++index) {
    const std::uint16_t first = table[index];
    const int skip = first & kSkipMask;
    if (first == 0 || first >> kKindShift != kLiteral || skip >= root) continue;
    const std::uint16_t rest = table[index >> skip];
    const int rest_skip = rest & kSkipMask;
    if (rest != 0 && rest >> kKindShift == kLiteral && rest_skip <= root - skip) {
      table[index] = static_cast<std::uint16_t>(skip + rest_skip);
    }
  }
}

// The symbol that `bits` begin, and its length; -1 where they begin none.
int slow_symbol(const Code& code, std::uint64_t bits, int& length) {
  int value = 0;
  int first = 0;
  int index = 0;
  for (length = 1; length <= 15; ++length) {
    value |= static_cast<int>(bits & 1u);
    bits >>= 1;
    const int count = code.count[length];
    if (value - first < count) return code.sorted[index + value - first];
    index += count;
    first = (first + count) << 1;
    value <<= 1;
  }
  return -1;
}

std::uint64_t load64(const std::uint8_t* at) {
  std::uint64_t word = 0;
  std::memcpy(&word, at, sizeof word);
  return word;  // little-endian, as deflate packs its bits
}

}  // namespace

bool DeflateCodeCheck::feed(const std::uint8_t* bytes, std::size_t size) {
  if (mode_ == Mode::kRefused) return false;
  if (mode_ == Mode::kDone || size == 0) return true;
  // Bytes already read past go; the rest moves to the front.
  const std::size_t passed = position_ / 8;
  if (passed > 0) {
    std::memmove(pending_.data(), pending_.data() + passed, size_ - passed);
    size_ -= passed;
    position_ -= passed * 8;
  }
  pending_.resize(size_ + size + kPadding);
  std::memcpy(pending_.data() + size_, bytes, size);
  std::memset(pending_.data() + size_ + size, 0, kPadding);
  size_ += size;
  run(false);
  return mode_ != Mode::kRefused;
}

bool DeflateCodeCheck::end() {
  if (mode_ != Mode::kRefused && mode_ != Mode::kDone && size_ > 0) run(true);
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

void DeflateCodeCheck::run(bool at_end) {
  const std::size_t total_bits = size_ * 8;
  for (;;) {
    switch (mode_) {
      case Mode::kHeader:
        if (!at_end && position_ + kHeaderBits > total_bits) return;
        if (!block_header()) {
          mode_ = Mode::kRefused;
          return;
        }
        // A header cut short: the inflate fails on it.
        if (position_ > total_bits) mode_ = Mode::kDone;
        break;
      case Mode::kStored: {
        const std::size_t in_hand = size_ - std::min(size_, position_ / 8);
        const auto skipped =
            static_cast<std::uint32_t>(std::min<std::size_t>(stored_left_, in_hand));
        position_ += std::size_t{skipped} * 8;
        stored_left_ -= skipped;
        if (stored_left_ > 0) {
          if (at_end) mode_ = Mode::kDone;
          return;
        }
        mode_ = last_block_ ? Mode::kDone : Mode::kHeader;
        break;
      }
      case Mode::kCoded:
        coded_symbols(at_end);
        if (mode_ == Mode::kCoded) {
          // At the end, only a stream cut short stops inside a block.
          if (at_end) mode_ = Mode::kDone;
          return;
        }
        if (position_ > total_bits && mode_ == Mode::kHeader) mode_ = Mode::kDone;
        break;
      case Mode::kDone:
      case Mode::kRefused:
        return;
    }
  }
}

bool DeflateCodeCheck::block_header() {
  last_block_ = bits(1) != 0;
  switch (bits(2)) {
    case 0: {
      position_ = (position_ + 7) & ~std::size_t{7};
      const std::uint32_t length = bits(16);
      const std::uint32_t complement = bits(16);
      if (length != (~complement & 0xFFFFu)) return false;
      stored_left_ = length;
      mode_ = Mode::kStored;
      return true;
    }
    case 1:
      if (!fixed_codes_) {
        std::uint8_t lengths[288];
        std::fill(lengths, lengths + 144, 8);
        std::fill(lengths + 144, lengths + 256, 9);
        std::fill(lengths + 256, lengths + 280, 7);
        std::fill(lengths + 280, lengths + 288, 8);
        set_lengths(literals_, lengths, 288);
        std::fill(lengths, lengths + 32, 5);
        set_lengths(distances_, lengths, 32);
        build_table(literals_, kLiteralRootBits, literal_table_, literal_entry);
        join_literals(literal_table_, kLiteralRootBits);
        build_table(distances_, kDistanceRootBits, distance_table_, distance_entry);
        fixed_codes_ = true;
      }
      mode_ = Mode::kCoded;
      return true;
    case 2:
      fixed_codes_ = false;
      if (!dynamic_header()) return false;
      mode_ = Mode::kCoded;
      return true;
    default:
      return false;
  }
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
  Code precode;
  set_lengths(precode, precode_lengths, 19);
  if (!zlib_takes(precode, Role::kPrecode)) return false;

  std::uint8_t lengths[320] = {};
  const int wanted = literal_count + distance_count;
  for (int have = 0; have < wanted;) {
    int code_length = 0;
    const int symbol = slow_symbol(precode, peek(), code_length);
    if (symbol < 0) return false;
    position_ += static_cast<std::size_t>(code_length);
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
  set_lengths(literals_, lengths, literal_count);
  set_lengths(distances_, lengths + literal_count, distance_count);
  if (!zlib_takes(literals_, Role::kLiterals) || !zlib_takes(distances_, Role::kDistances)) {
    return false;
  }
  build_table(literals_, kLiteralRootBits, literal_table_, literal_entry);
  join_literals(literal_table_, kLiteralRootBits);
  build_table(distances_, kDistanceRootBits, distance_table_, distance_entry);
  return true;
}

// The hot loop: a 64-bit buffer of bits, refilled a byte at a time to at least 56 bits, which
// hold a length with its extra bits and a distance with its own (48 at most).
void DeflateCodeCheck::coded_symbols(bool at_end) {
  const std::uint8_t* const base = pending_.data();
  // The bytes counted into the buffer are the stream's own; at the end the padding reads as
  // zeros, and a position past the data means that the stream was cut short.
  const std::size_t loads_end = at_end ? size_ + kPadding : size_;
  if (position_ / 8 + 8 > loads_end) return;
  const std::uint8_t* const last_load = base + loads_end - 8;
  const std::uint8_t* next = base + position_ / 8;
  std::uint64_t buffer = load64(next) & ((std::uint64_t{1} << 56) - 1);
  next += 7;
  int have = 56;
  buffer >>= position_ % 8;
  have -= static_cast<int>(position_ % 8);
  const auto position = [&] {
    return static_cast<std::size_t>(next - base) * 8 - static_cast<std::size_t>(have);
  };
  const std::uint16_t* const literal = literal_table_.data();
  const std::uint16_t* const distance = distance_table_.data();
  constexpr std::uint64_t kLiteralMask = (std::uint64_t{1} << kLiteralRootBits) - 1;
  constexpr std::uint64_t kDistanceMask = (std::uint64_t{1} << kDistanceRootBits) - 1;
  const std::size_t data_bits = size_ * 8;
  for (;;) {
    // Refilled every time: cheaper than a branch no predictor can learn.
    if (next > last_load) break;
    buffer |= load64(next) << have;
    next += (63 - have) >> 3;
    have |= 56;
    if (at_end && position() > data_bits) break;
    std::uint16_t entry = literal[buffer & kLiteralMask];
    if (entry == 0) {
      int length = 0;
      const int symbol = slow_symbol(literals_, buffer, length);
      if (symbol < 0) {
        mode_ = Mode::kRefused;
        return;
      }
      entry = literal_entry(symbol, length);
    }
    buffer >>= entry & kSkipMask;
    have -= entry & kSkipMask;
    const int kind = entry >> kKindShift;
    if (kind == kLiteral) continue;
    if (kind != kLength) {
      position_ = position();
      mode_ = kind == kEndOfBlock ? (last_block_ ? Mode::kDone : Mode::kHeader) : Mode::kRefused;
      return;
    }
    std::uint16_t far = distance[buffer & kDistanceMask];
    if (far == 0) {
      int length = 0;
      const int symbol = slow_symbol(distances_, buffer, length);
      if (symbol < 0) {
        mode_ = Mode::kRefused;
        return;
      }
      far = distance_entry(symbol, length);
    }
    if (far >> kKindShift == kInvalid) {
      mode_ = Mode::kRefused;
      return;
    }
    buffer >>= far & kSkipMask;
    have -= far & kSkipMask;
  }
  position_ = position();
}

}  // namespace platform::image
