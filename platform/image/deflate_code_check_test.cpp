#include "platform/image/deflate_code_check.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "testing/png_writer.h"

namespace platform::image {
namespace {

namespace fixtures = testing_support::fixtures;

// Raw deflate data of `data` as zlib writes it with these settings.
std::vector<std::uint8_t> deflated(const std::vector<std::uint8_t>& data, int level, int strategy,
                                   int mem_level) {
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, level, Z_DEFLATED, -15, mem_level, strategy), Z_OK);
  std::vector<std::uint8_t> out(deflateBound(&stream, data.size()) + 64);
  stream.next_in = const_cast<Bytef*>(data.data());
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// Whether the check takes `stream` fed in pieces of `piece` bytes.
bool takes(const std::vector<std::uint8_t>& stream, std::size_t piece) {
  DeflateCodeCheck check;
  bool taken = true;
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    taken = check.feed(stream.data() + at, std::min(piece, stream.size() - at)) && taken;
  }
  return check.end() && taken;
}

// Every stream zlib writes is taken, in pieces of any size: stored, fixed and dynamic
// blocks, codes of up to 15 bits (Huffman codes alone over skewed bytes), runs, and lengths
// and distances of every size.
TEST(DeflateCodeCheck, TakesWhatZlibWrites) {
  std::mt19937 random(3);
  std::vector<std::uint8_t> photo_like =
      fixtures::filtered_rows(fixtures::random_filtered_picture(300, 200, 2, {0, 1, 2, 3, 4}));
  std::vector<std::uint8_t> skewed(100000);
  for (std::uint8_t& byte : skewed) {
    // A geometric spread of byte values, which makes the longest codes.
    unsigned value = 0;
    while (value < 255 && random() % 2 == 0) ++value;
    byte = static_cast<std::uint8_t>(value);
  }
  std::vector<std::uint8_t> repetitive(150000);
  for (std::size_t i = 0; i < repetitive.size(); ++i) {
    repetitive[i] = static_cast<std::uint8_t>((i / 7) % 13 + (i % 40000 < 20 ? random() : 0));
  }
  const std::pair<const char*, const std::vector<std::uint8_t>*> inputs[] = {
      {"photo-like rows", &photo_like}, {"skewed bytes", &skewed}, {"repeats", &repetitive}};
  const std::pair<const char*, int> strategies[] = {{"default", Z_DEFAULT_STRATEGY},
                                                    {"filtered", Z_FILTERED},
                                                    {"Huffman only", Z_HUFFMAN_ONLY},
                                                    {"runs", Z_RLE},
                                                    {"fixed", Z_FIXED}};
  for (const auto& [input_name, input] : inputs) {
    for (const auto& [strategy_name, strategy] : strategies) {
      for (const int level : {0, 1, 6, 9}) {
        for (const int mem_level : {1, 8}) {
          const std::vector<std::uint8_t> stream = deflated(*input, level, strategy, mem_level);
          for (const std::size_t piece :
               {std::size_t{1} << 20, std::size_t{65536}, std::size_t{1000}, std::size_t{7}}) {
            SCOPED_TRACE(std::string(input_name) + ", " + strategy_name + ", level " +
                         std::to_string(level) + ", memory level " + std::to_string(mem_level) +
                         ", pieces of " + std::to_string(piece));
            EXPECT_TRUE(takes(stream, piece));
          }
        }
      }
    }
  }
  EXPECT_TRUE(takes(deflated({}, 6, Z_DEFAULT_STRATEGY, 8), 1));  // an empty stream
}

// Codes that leave room unused are refused, but for a lone 1-bit distance code or none, in
// the middle block of three, whatever the pieces.
TEST(DeflateCodeCheck, RefusesIncompleteCodesAsZlibDoes) {
  using fixtures::HandCodes;
  const std::vector<std::uint8_t> data =
      fixtures::filtered_rows(fixtures::random_filtered_picture(37, 23, 2, {0, 1, 2, 3, 4}));
  const std::pair<HandCodes, bool> cases[] = {
      {HandCodes::kComplete, true},
      {HandCodes::kIncompleteCodeLengths, false},
      {HandCodes::kIncompleteLiterals, false},
      {HandCodes::kTwoIncompleteDistances, false},
      {HandCodes::kOneDistance, true},
      {HandCodes::kNoDistance, true},
  };
  for (const auto& [codes, taken] : cases) {
    const std::vector<std::uint8_t> zlib = fixtures::hand_coded_zlib_stream(data, codes);
    const std::vector<std::uint8_t> raw(zlib.begin() + 2, zlib.end() - 4);
    for (const std::size_t piece : {std::size_t{1}, std::size_t{100}, raw.size()}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(codes)) + ", pieces of " +
                   std::to_string(piece));
      EXPECT_EQ(takes(raw, piece), taken);
    }
  }
}

// Nothing after the last block is read: a trailer, or bytes that are no deflate data.
TEST(DeflateCodeCheck, StopsAtTheLastBlock) {
  std::vector<std::uint8_t> stream =
      deflated(std::vector<std::uint8_t>(5000, 'a'), 6, Z_DEFAULT_STRATEGY, 8);
  stream.insert(stream.end(), 3000, 0xFF);
  EXPECT_TRUE(takes(stream, 100));
}

}  // namespace
}  // namespace platform::image
