#include "platform/image/deflate_code_check.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "platform/handles.h"
#include "platform/image/png_idat_inflater.h"
#include "testing/png_fixtures.h"
#include "testing/png_writer.h"

namespace platform::image {
namespace {

namespace fixtures = testing_support::fixtures;

// A zlib stream of `data` as zlib writes it with these settings.
std::vector<std::uint8_t> deflated(const std::vector<std::uint8_t>& data, int level, int strategy,
                                   int mem_level) {
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, level, Z_DEFLATED, 15, mem_level, strategy), Z_OK);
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

// Whether the inflate, with the check of every block's header, takes the zlib `stream` of
// `size` bytes in IDAT chunks of `piece` bytes, as the PNG fast path reads it.
bool takes(const std::vector<std::uint8_t>& stream, std::size_t size, std::size_t piece) {
  std::vector<fixtures::PngChunk> chunks = fixtures::idat_chunks(stream, piece);
  chunks.push_back({"IEND", {}});
  const std::vector<std::uint8_t> png = fixtures::png_from_chunks(chunks);
  const platform::Owned<std::FILE, &std::fclose> file(std::tmpfile());
  EXPECT_TRUE(file);
  if (!file) return false;
  EXPECT_EQ(std::fwrite(png.data(), 1, png.size(), file.get()), png.size());
  // Just after the signature and the first chunk's header.
  std::fseek(file.get(), 16, SEEK_SET);
  PngIdatInflater inflater(file.get(), static_cast<std::uint32_t>(chunks.front().data.size()));
  std::vector<std::uint8_t> out(size);
  return inflater.start() && inflater.inflate(out.data(), out.size()) && inflater.finish(0);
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
            EXPECT_TRUE(takes(stream, input->size(), piece));
          }
        }
      }
    }
  }
  EXPECT_TRUE(takes(deflated({}, 6, Z_DEFAULT_STRATEGY, 8), 0, 1));  // an empty stream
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
    for (const std::size_t piece : {std::size_t{1}, std::size_t{100}, zlib.size()}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(codes)) + ", pieces of " +
                   std::to_string(piece));
      EXPECT_EQ(takes(zlib, data.size(), piece), taken);
    }
  }
}

// The check reads a header only where the inflate says one begins: the bits after the last
// block, here bytes that are no deflate data, are never taken for one.
TEST(DeflateCodeCheck, ReadsOnlyTheHeadersItIsGiven) {
  // A last fixed block, then what would be a refused header; in pieces of any size.
  const std::uint8_t stream[] = {0x03, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};
  for (const std::size_t piece : {std::size_t{1}, sizeof stream}) {
    DeflateCodeCheck check;
    bool taken = check.begin_header(0, 0, stream, std::min(piece, sizeof stream));
    for (std::size_t at = piece; at < sizeof stream; at += piece) {
      taken = check.feed(stream + at, std::min(piece, sizeof stream - at)) && taken;
    }
    EXPECT_TRUE(check.end() && taken);
  }
  // The same refused header where a block begins, given after some bits already read.
  DeflateCodeCheck check;
  EXPECT_TRUE(check.begin_header(0x7, 3, stream + 2, 4));  // waits for the rest
  EXPECT_FALSE(check.end());
}

}  // namespace
}  // namespace platform::image
