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

// How far the inflate, with the check of every block's header, takes the zlib `stream` of
// `size` bytes in IDAT chunks of `piece` bytes, as the PNG fast path reads it: asked for
// `batch` bytes at a time into one buffer, whose bytes go to `made`.
enum class Taken { kNot, kItsBytes, kWhole };
Taken how_far_taken(const std::vector<std::uint8_t>& stream, std::size_t size, std::size_t piece,
                    std::size_t batch = SIZE_MAX, std::vector<std::uint8_t>* made = nullptr) {
  std::vector<fixtures::PngChunk> chunks = fixtures::idat_chunks(stream, piece);
  chunks.push_back({"IEND", {}});
  const std::vector<std::uint8_t> png = fixtures::png_from_chunks(chunks);
  const platform::Owned<std::FILE, &std::fclose> file(std::tmpfile());
  EXPECT_TRUE(file);
  if (!file) return Taken::kNot;
  EXPECT_EQ(std::fwrite(png.data(), 1, png.size(), file.get()), png.size());
  // Just after the signature and the first chunk's header.
  std::fseek(file.get(), 16, SEEK_SET);
  PngIdatInflater inflater(file.get(), static_cast<std::uint32_t>(chunks.front().data.size()));
  if (!inflater.start()) return Taken::kNot;
  std::vector<std::uint8_t> out(std::min(size, batch));
  for (std::size_t done = 0; done < size; done += out.size()) {
    const std::size_t bytes = std::min(out.size(), size - done);
    if (!inflater.inflate(out.data(), bytes)) return Taken::kNot;
    if (made != nullptr) made->insert(made->end(), out.begin(), out.begin() + bytes);
  }
  return inflater.finish(0) ? Taken::kWhole : Taken::kItsBytes;
}

// Whether it takes the stream whole.
bool takes(const std::vector<std::uint8_t>& stream, std::size_t size, std::size_t piece) {
  return how_far_taken(stream, size, piece) == Taken::kWhole;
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

// Asked for a few bytes at a time into one buffer, as the rows are, the inflate makes the
// bytes zlib makes: each block after the first refers back to the output before it through
// the window kept across the stops at block ends, in calls that end anywhere.
TEST(DeflateCodeCheck, BlocksReferBackAcrossBatches) {
  std::mt19937 random(5);
  std::vector<std::uint8_t> data(400000);
  for (std::size_t i = 0; i < data.size(); ++i) {
    // Repeats from up to 32 KiB back, among literals.
    data[i] = i > 40000 && random() % 4 != 0 ? data[i - 1 - random() % 32767]
                                             : static_cast<std::uint8_t>(random() % 7);
  }
  for (const int mem_level : {1, 8}) {
    const std::vector<std::uint8_t> stream = deflated(data, 6, Z_DEFAULT_STRATEGY, mem_level);
    for (const std::size_t batch : {std::size_t{1000}, std::size_t{32768}, std::size_t{131072}}) {
      SCOPED_TRACE("memory level " + std::to_string(mem_level) + ", batches of " +
                   std::to_string(batch));
      std::vector<std::uint8_t> made;
      EXPECT_EQ(how_far_taken(stream, data.size(), 65536, batch, &made), Taken::kWhole);
      EXPECT_TRUE(made == data);
    }
  }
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

// zlib's verdict on a whole zlib stream: whether it ends, with its Adler-32 and nothing
// after it, having made `made` bytes (at most `room`).
bool zlib_takes(const std::vector<std::uint8_t>& stream, std::size_t room, std::size_t& made) {
  std::vector<std::uint8_t> out(room);
  z_stream z{};
  EXPECT_EQ(inflateInit(&z), Z_OK);
  z.next_in = const_cast<Bytef*>(stream.data());
  z.avail_in = static_cast<uInt>(stream.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int status = inflate(&z, Z_FINISH);
  made = z.total_out;
  const bool taken = status == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  return taken;
}

// Streams of many small blocks, with bits flipped, bytes changed or cut anywhere (block
// headers and the codes within blocks alike), in IDAT chunks of many sizes: the inflate
// with the check takes exactly what zlib takes. Where zlib refuses, it is asked for the
// bytes zlib made before it stopped, so that only the refusal tells the two apart.
TEST(DeflateCodeCheck, MutatedStreamsGetZlibsVerdict) {
  std::mt19937 random(11);
  const std::vector<std::uint8_t> photo_like =
      fixtures::filtered_rows(fixtures::random_filtered_picture(61, 37, 2, {0, 1, 2, 3, 4}));
  std::vector<std::vector<std::uint8_t>> streams;
  for (const int strategy : {Z_DEFAULT_STRATEGY, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED}) {
    for (const int level : {0, 1, 9}) {
      // Memory level 1 ends a block every 128 symbols.
      streams.push_back(deflated(photo_like, level, strategy, 1));
    }
  }
  for (const fixtures::HandCodes codes :
       {fixtures::HandCodes::kComplete, fixtures::HandCodes::kIncompleteCodeLengths,
        fixtures::HandCodes::kIncompleteLiterals, fixtures::HandCodes::kTwoIncompleteDistances,
        fixtures::HandCodes::kOneDistance, fixtures::HandCodes::kNoDistance}) {
    streams.push_back(fixtures::hand_coded_zlib_stream(photo_like, codes));
  }
  int refused = 0;
  int taken = 0;
  for (int round = 0; round < 3000; ++round) {
    std::vector<std::uint8_t> stream = streams[random() % streams.size()];
    const int kind = static_cast<int>(random() % 4);
    const int changes = 1 + static_cast<int>(random() % 3);
    for (int i = 0; i < changes; ++i) {
      // Past the zlib header, which the inflate checks on its own.
      const std::size_t at = 2 + random() % (stream.size() - 2);
      if (kind == 0) {
        stream[at] = static_cast<std::uint8_t>(stream[at] ^ (1u << (random() % 8)));
      } else if (kind == 1) {
        stream[at] = static_cast<std::uint8_t>(random());
      } else if (kind == 2) {
        stream.resize(at);
        break;
      }
    }
    std::size_t made = 0;
    const bool zlib = zlib_takes(stream, photo_like.size() + 64, made);
    const std::size_t piece = std::size_t{1} + random() % (random() % 2 == 0 ? 8 : 5000);
    SCOPED_TRACE("round " + std::to_string(round) + ", pieces of " + std::to_string(piece));
    ASSERT_EQ(takes(stream, made, piece), zlib);
    (zlib ? taken : refused) += 1;
  }
  // Both verdicts came up often enough to mean something.
  EXPECT_GT(taken, 300);
  EXPECT_GT(refused, 300);
}

// Bits in deflate's order: values from their lowest bit, Huffman codes from their highest.
struct BitWriter {
  std::vector<std::uint8_t> bytes;
  int used = 8;
  void put(std::uint32_t value, int count) {
    for (int i = 0; i < count; ++i) {
      if (used == 8) {
        bytes.push_back(0);
        used = 0;
      }
      bytes.back() = static_cast<std::uint8_t>(bytes.back() | ((value >> i) & 1u) << used++);
    }
  }
  void code(std::uint32_t value, int length) {
    for (int i = length - 1; i >= 0; --i) put(value >> i, 1);
  }
};

// A distance may reach back to the first byte of the stream and no further, also from a
// block after the first, where the inflate has taken up again with the output so far as
// its window: ten stored bytes, then a fixed block that copies three bytes from 10 or 11
// back.
TEST(DeflateCodeCheck, ADistanceReachesBackAsFarAsThereIsOutput) {
  const std::uint8_t stored[10] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j'};
  for (const std::uint32_t distance : {10u, 11u}) {
    BitWriter bits;
    bits.bytes = {0x78, 0x01};
    bits.put(0, 1);  // not the last block
    bits.put(0, 2);  // stored
    bits.used = 8;
    bits.put(10, 16);
    bits.put(0xFFFF ^ 10, 16);
    for (const std::uint8_t byte : stored) bits.put(byte, 8);
    bits.put(1, 1);   // the last block
    bits.put(1, 2);   // fixed codes
    bits.code(1, 7);  // length 3
    bits.code(6, 5);  // distances 9 to 12
    bits.put(distance - 9, 2);
    bits.code(0, 7);  // end of block
    std::vector<std::uint8_t> out(stored, stored + 10);
    // 11 back reaches before the stream, which has nothing to copy: any three bytes stand in
    // there, as that stream is refused before its checksum counts.
    const std::size_t from = distance <= out.size() ? out.size() - distance : 0;
    const std::vector<std::uint8_t> copied(out.begin() + static_cast<std::ptrdiff_t>(from),
                                           out.begin() + static_cast<std::ptrdiff_t>(from) + 3);
    out.insert(out.end(), copied.begin(), copied.end());
    const auto adler = static_cast<std::uint32_t>(adler32(1, out.data(), 13));
    for (int shift = 24; shift >= 0; shift -= 8) {
      bits.bytes.push_back(static_cast<std::uint8_t>(adler >> shift));
    }
    std::size_t made = 0;
    const bool zlib = zlib_takes(bits.bytes, 64, made);
    EXPECT_EQ(zlib, distance == 10);
    for (const std::size_t piece : {std::size_t{1}, bits.bytes.size()}) {
      SCOPED_TRACE("distance " + std::to_string(distance) + ", pieces of " + std::to_string(piece));
      // Refused at the distance, not only by the Adler-32 of what it made.
      EXPECT_EQ(how_far_taken(bits.bytes, 13, piece), zlib ? Taken::kWhole : Taken::kNot);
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
