/*
 * Checks PNG decoding from file to working pixels, always through decode_first_image.
 * random_picture builds a picture together with the RGB bytes it must decode to, the fixtures
 * encode it, and the tests write it to a temporary directory and compare the result byte for byte.
 * Other tests take an encoded file apart into chunks, add, repeat or damage some, and put it
 * together again. Good files must give the expected pixels, and damaged ones must give no image.
 */
#include <gtest/gtest.h>

#include <random>

#include "platform/image/decode_first_image.h"
#include "testing/png_fixtures.h"
#include "testing/temp_dir.h"

namespace platform::image {
namespace {

namespace fixtures = testing_support::fixtures;

using fixtures::append_be32;
using fixtures::channels_of;
using fixtures::encode_png;
using fixtures::kPngFormats;
using fixtures::png_chunks;
using fixtures::png_from_chunks;
using fixtures::PngChunk;
using fixtures::PngFormat;
using fixtures::PngPicture;
using fixtures::write_bytes;

// Scales a sample to 0..255, rounding to the nearest by adding half of `top` before the division.
// A 4-bit 7 gives (7 * 255 + 7) / 15 = 119, and a 16-bit 32768 gives 128 where plain truncation
// would give 127.
std::uint8_t to_byte(std::uint16_t value, int bit_depth) {
  const std::uint32_t top = (1u << bit_depth) - 1;
  return static_cast<std::uint8_t>((value * 255u + top / 2) / top);
}

// A picture of random samples and the RGB bytes it must decode to: samples scaled to
// bytes, grey copied to three channels, palette entries looked up, alpha ignored.
struct Expectation {
  // Samples as stored, `channels` to a pixel and not packed, while `rgb` has three bytes a pixel
  // whatever the format.
  PngPicture picture;
  std::vector<std::uint8_t> rgb;
};

Expectation random_picture(const PngFormat& format, std::uint32_t width, std::uint32_t height,
                           bool interlaced) {
  // The seed depends on the format alone, so two calls with the same format and size give the same
  // samples, interlaced or not. InterlacedAndPlainFilesShrinkAlike relies on this.
  std::mt19937 random(static_cast<unsigned>(format.color_type * 100 + format.bit_depth));
  Expectation out;
  out.picture = {.width = width,
                 .height = height,
                 .color_type = format.color_type,
                 .bit_depth = format.bit_depth,
                 .interlaced = interlaced};
  PngPicture& picture = out.picture;
  // Also the number of palette entries, so that a random sample below it is always a valid index.
  const std::uint32_t levels = 1u << format.bit_depth;
  if (format.color_type == 3) {
    for (std::uint32_t i = 0; i < levels; ++i) {
      picture.palette.push_back({static_cast<std::uint8_t>(random()),
                                 static_cast<std::uint8_t>(random()),
                                 static_cast<std::uint8_t>(random())});
      // The byte wraps: entry 0 gets alpha 0, entry 1 gets 37 and entry 7 gets 259 - 256 = 3. A
      // decoder that applied the alpha would miss the expected colours.
      picture.palette_alpha.push_back(static_cast<std::uint8_t>(i * 37));  // some see-through
    }
  }
  const int channels = channels_of(format.color_type);
  for (std::uint32_t pixel = 0; pixel < width * height; ++pixel) {
    std::uint16_t samples[4];
    for (int c = 0; c < channels; ++c) {
      samples[c] = static_cast<std::uint16_t>(random() % levels);
      picture.samples.push_back(samples[c]);
    }
    // The alpha of types 4 and 6 went into picture.samples above but is never read here, which is
    // how the expectation ignores it.
    for (int c = 0; c < 3; ++c) {
      if (format.color_type == 3) {
        out.rgb.push_back(picture.palette[samples[0]][c]);
      } else {
        const bool colour = format.color_type == 2 || format.color_type == 6;
        out.rgb.push_back(to_byte(samples[colour ? c : 0], format.bit_depth));
      }
    }
  }
  return out;
}

class PngFormatTest : public ::testing::TestWithParam<std::tuple<PngFormat, bool>> {};

TEST_P(PngFormatTest, DecodesEverySampleExactly) {
  const auto [format, interlaced] = GetParam();
  // Odd sizes leave the interlacing passes uneven.
  const Expectation expected = random_picture(format, 13, 11, interlaced);
  testing_support::TempDir dir;
  write_bytes(dir / "picture.png", encode_png(expected.picture));

  // The picture is small enough not to be shrunk, so the working pixels can be compared with the
  // samples one by one.
  const std::optional<DecodedImage> decoded = decode_first_image(dir / "picture.png");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 13);
  EXPECT_EQ(decoded->height, 11);
  EXPECT_EQ(decoded->working.width, 13);
  EXPECT_EQ(decoded->working.height, 11);
  EXPECT_EQ(decoded->working.pixels, expected.rgb);
}

// Runs each format plain and interlaced. The suffix keeps the two names apart, as GoogleTest needs
// unique names within a suite.
INSTANTIATE_TEST_SUITE_P(Formats, PngFormatTest,
                         ::testing::Combine(::testing::ValuesIn(kPngFormats), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "_interlaced" : "");
                         });

// Adam7 passes of images under 8 x 8 can be empty, and a row may hold pixels of no pass.
TEST(PngDecode, TinyInterlacedImagesDecodeLikePlainOnes) {
  testing_support::TempDir dir;
  for (const PngFormat& format : kPngFormats) {
    for (std::uint32_t height = 1; height <= 9; ++height) {
      for (std::uint32_t width = 1; width <= 9; ++width) {
        SCOPED_TRACE(testing::Message() << format.name << " " << width << " x " << height);
        // One set of samples is encoded twice with only the interlaced flag changed, so a
        // difference between the files can come only from the row order.
        Expectation expected = random_picture(format, width, height, true);
        write_bytes(dir / "interlaced.png", encode_png(expected.picture));
        expected.picture.interlaced = false;
        write_bytes(dir / "plain.png", encode_png(expected.picture));
        const auto interlaced = decode_first_image(dir / "interlaced.png");
        const auto plain = decode_first_image(dir / "plain.png");
        ASSERT_TRUE(plain);
        ASSERT_TRUE(interlaced);
        EXPECT_EQ(interlaced->working.pixels, expected.rgb);
        EXPECT_EQ(plain->working.pixels, expected.rgb);
      }
    }
  }
}

TEST(PngDecode, InterlacedAndPlainFilesShrinkAlike) {
  // decode_png_fast turns both formats away, since neither has 8-bit samples. What is compared is
  // therefore libspng's rows added in plain order and in passes.
  for (const PngFormat format : {PngFormat{"rgb16", 2, 16}, PngFormat{"palette4", 3, 4}}) {
    SCOPED_TRACE(format.name);
    testing_support::TempDir dir;
    write_bytes(dir / "plain.png", encode_png(random_picture(format, 1100, 701, false).picture));
    write_bytes(dir / "interlaced.png",
                encode_png(random_picture(format, 1100, 701, true).picture));
    const auto plain = decode_first_image(dir / "plain.png");
    const auto interlaced = decode_first_image(dir / "interlaced.png");
    ASSERT_TRUE(plain && interlaced);
    EXPECT_EQ(plain->working.width, 1024);
    // 701 * 1024 / 1100 is 652.57, which rounds to 653.
    EXPECT_EQ(plain->working.height, 653);
    EXPECT_EQ(plain->working.pixels, interlaced->working.pixels);
  }
}

// Frame control of a whole 8 x 8 frame shown for 1/10 s.
PngChunk frame_control(std::uint32_t sequence) {
  PngChunk chunk{"fcTL", {}};
  for (const std::uint32_t field : {sequence, 8u, 8u, 0u, 0u}) append_be32(chunk.data, field);
  for (const std::uint8_t byte : {0, 1, 0, 10, 0, 0}) chunk.data.push_back(byte);
  return chunk;
}

TEST(PngDecode, AnimatedPngGivesItsDefaultImage) {
  const PngFormat rgb8{"rgb8", 2, 8};
  Expectation still = random_picture(rgb8, 8, 8, false);
  PngPicture other = still.picture;
  // 255 is odd, so 255 - sample never equals the sample: every byte of the second frame differs
  // from the default image, and taking the wrong frame cannot go unnoticed.
  for (auto& sample : other.samples) sample = static_cast<std::uint16_t>(255 - sample);
  const std::vector<PngChunk> first = png_chunks(encode_png(still.picture));
  const std::vector<PngChunk> second = png_chunks(encode_png(other));
  ASSERT_EQ(first.front().type, "IHDR");
  ASSERT_EQ(second[1].type, "IDAT");

  // An fdAT chunk is a sequence number of four bytes followed by what an IDAT chunk would hold, so
  // the second picture's compressed data can be reused as it is.
  PngChunk frame_data{"fdAT", {}};
  append_be32(frame_data.data, 2);
  for (const std::uint8_t byte : second[1].data) frame_data.data.push_back(byte);
  const PngChunk animation{"acTL", {0, 0, 0, 2, 0, 0, 0, 0}};
  for (const bool default_is_first_frame : {true, false}) {
    SCOPED_TRACE(default_is_first_frame);
    std::vector<PngChunk> chunks = {first[0], animation};
    // A frame control ahead of the IDAT chunks makes the default image part of the animation;
    // without one it stands apart from it. The decoded pixels must be the same either way.
    if (default_is_first_frame) chunks.push_back(frame_control(0));
    chunks.insert(chunks.end(), first.begin() + 1, first.end() - 1);  // the IDAT chunks
    chunks.push_back(frame_control(1));
    chunks.push_back(frame_data);
    chunks.push_back(first.back());
    testing_support::TempDir dir;
    write_bytes(dir / "animated.png", png_from_chunks(chunks));
    const auto decoded = decode_first_image(dir / "animated.png");
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->working.pixels, still.rgb);
  }
}

// Text chunks say nothing about the pixels: neither their number nor their size is a
// reason to pass the image over.
TEST(PngDecode, AnyNumberOfTextChunksIsRead) {
  const Expectation still = random_picture(PngFormat{"rgb8", 2, 8}, 8, 8, false);
  const std::vector<PngChunk> plain = png_chunks(encode_png(still.picture));
  const auto with_texts = [&](int count, std::size_t text_bytes) {
    std::vector<PngChunk> chunks = {plain.front()};
    // The explicit length of 8 keeps the null byte that separates keyword from text; without it
    // the view would end after the 7 letters.
    constexpr std::string_view kKeyword("Comment\0", 8);
    PngChunk text{"tEXt", std::vector<std::uint8_t>(kKeyword.size() + text_bytes, 'x')};
    std::copy(kKeyword.begin(), kKeyword.end(), text.data.begin());
    chunks.insert(chunks.end(), count, text);
    // The texts stand between IHDR and the rest, so the decoder has to get past all of them before
    // it reaches the image data.
    chunks.insert(chunks.end(), plain.begin() + 1, plain.end());
    return png_from_chunks(chunks);
  };
  testing_support::TempDir dir;
  // One more chunk than the 1000 libspng accepts, then very many without text, then 40 MiB of text
  // in few chunks: number and size are tried apart.
  for (const auto& [count, bytes] :
       {std::pair{1001, 4}, std::pair{20000, 0}, std::pair{40, 1 << 20}}) {
    SCOPED_TRACE(testing::Message() << count << " text chunks of " << bytes << " bytes");
    write_bytes(dir / "texts.png", with_texts(count, static_cast<std::size_t>(bytes)));
    const auto decoded = decode_first_image(dir / "texts.png");
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->working.pixels, still.rgb);
  }
}

TEST(PngDecode, DamagedFilesAreNotDecoded) {
  const PngFormat rgb8{"rgb8", 2, 8};
  const std::vector<std::uint8_t> plain = encode_png(random_picture(rgb8, 64, 48, false).picture);
  const std::vector<std::uint8_t> interlaced =
      encode_png(random_picture(rgb8, 64, 48, true).picture);
  // Takes the bytes by value, so the callers' full files stay whole for the other cases.
  const auto cut = [](std::vector<std::uint8_t> bytes, std::size_t size) {
    bytes.resize(size);
    return bytes;
  };
  std::vector<std::uint8_t> bad_checksum = plain;
  bad_checksum[bad_checksum.size() / 2] ^= 0x10;
  std::vector<PngChunk> chunks = png_chunks(plain);
  for (PngChunk& chunk : chunks) {
    // With the checksums made to match again, the chunk layer finds nothing wrong, and only the
    // compressed stream or the rows in it can show the damage.
    if (chunk.type == "IDAT") chunk.data[chunk.data.size() / 2] ^= 0x10;  // checksums redone
  }
  const std::vector<std::uint8_t> bad_stream = png_from_chunks(chunks);

  // The sizes follow from the chunk layout. 33 bytes are the signature (8) and IHDR (4 + 4 + 13 +
  // 4), so no image data is left. The last 12 are the empty IEND chunk, so that file still has all
  // its pixels and must be refused all the same.
  const std::vector<std::pair<const char*, std::vector<std::uint8_t>>> cases = {
      {"cut in the middle", cut(plain, plain.size() / 2)},
      {"cut after the header", cut(plain, 33)},
      {"cut before its end chunk", cut(plain, plain.size() - 12)},
      {"interlaced, cut in the middle", cut(interlaced, interlaced.size() / 2)},
      {"wrong chunk checksum", bad_checksum},
      {"damaged pixel stream", bad_stream},
  };
  testing_support::TempDir dir;
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    write_bytes(dir / "damaged.png", bytes);
    EXPECT_FALSE(decode_first_image(dir / "damaged.png"));
  }
}

}  // namespace
}  // namespace platform::image
