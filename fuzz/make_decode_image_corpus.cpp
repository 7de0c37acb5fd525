// Writes the seed inputs of decode_image_fuzzer into a folder: PNG files of every colour
// type, bit depth and interlacing, tiny and medium, a few with chunks that change how
// the file is read, the fast path's images with every filter type, their streams laid out
// and damaged in the ways it must notice, and JPEG files of every kind the decoder reads.
//   make_decode_image_corpus fuzz/corpus/decode_image

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "testing/flat_image_fixtures.h"
#include "testing/jpeg_fixtures.h"
#include "testing/png_fixtures.h"
#include "testing/png_writer.h"

namespace {

using namespace testing_support::fixtures;

// Smooth ramps, which compress well, with a different slope for each channel.
PngPicture ramp_picture(const PngFormat& format, std::uint32_t width, std::uint32_t height,
                        bool interlaced) {
  PngPicture picture{.width = width,
                     .height = height,
                     .color_type = format.color_type,
                     .bit_depth = format.bit_depth,
                     .interlaced = interlaced};
  // At 16 bits this is 65536, so a sample taken modulo levels still fits the 16-bit type it is
  // stored in.
  const std::uint32_t levels = 1u << format.bit_depth;
  if (format.color_type == 3) {
    for (std::uint32_t i = 0; i < levels; ++i) {
      // Spreads the palette over the whole byte range: at 2 bits the entries are 0, 85, 170 and
      // 255.
      const auto v = static_cast<std::uint8_t>(i * 255 / (levels - 1));
      picture.palette.push_back({v, static_cast<std::uint8_t>(255 - v), 128});
    }
    // Two alphas fit even the 1-bit palette, which has just two entries. PNG treats palette
    // entries past the end of the alpha list as opaque.
    picture.palette_alpha = {0, 255};
  }
  const int channels = channels_of(format.color_type);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      for (int c = 0; c < channels; ++c) {
        // The slopes along x and y are 1 and 3 for the first channel, 2 and 2 for the second, 3
        // and 1 for the third, 4 and 3 for the fourth, so swapped channels show in the pixels. As
        // 997 is odd and levels a power of two, neighbouring steps never give the same sample.
        const std::uint32_t step = x * (c + 1) + y * (3 - c % 3);
        picture.samples.push_back(static_cast<std::uint16_t>(step * 997 % levels));
      }
    }
  }
  return picture;
}

// The new chunks go right behind the first one, since PNG wants IHDR first and wants gAMA and sRGB
// ahead of the palette and the image data. The file given must hold at least one chunk.
std::vector<std::uint8_t> with_chunks_before_data(const std::vector<std::uint8_t>& png,
                                                  const std::vector<PngChunk>& extra) {
  std::vector<PngChunk> chunks = png_chunks(png);
  chunks.insert(chunks.begin() + 1, extra.begin(), extra.end());
  return png_from_chunks(chunks);
}

// The fast path's cases: 8-bit grey, grey and alpha, RGB and RGBA with each filter type,
// streams of stored blocks and fixed codes, split into many chunks, cut short, with data
// after their end, and with wrong chunk checksums and Adler-32s.
void put_fast_path_seeds(
    const std::function<void(const std::string&, const std::vector<std::uint8_t>&)>& put) {
  // Indexed by PNG colour type; the empty names belong to types the loop below does not visit.
  const char* colour_names[] = {"grey", "", "rgb", "", "grey_alpha", "", "rgba"};
  for (const int colour : {0, 2, 4, 6}) {
    for (std::uint8_t filter = 0; filter <= 4; ++filter) {
      put(std::string("fast_") + colour_names[colour] + "_filter" + std::to_string(filter) + ".png",
          filtered_png(random_filtered_picture(17, 5, colour, {filter})));
    }
  }
  const FilteredPicture rgb = random_filtered_picture(21, 9, 2, {0, 1, 2, 3, 4});
  const std::vector<std::uint8_t> rows = filtered_rows(rgb);
  // Wraps a zlib stream as it stands, damaged or not, so the faults put into a stream below reach
  // the file inside well-formed chunks. The chunks in after land between the last IDAT and IEND.
  const auto file_of = [&](const std::vector<std::uint8_t>& stream, std::size_t chunk_bytes,
                           std::vector<PngChunk> after = {}) {
    std::vector<PngChunk> chunks = {header_chunk(rgb)};
    for (PngChunk& chunk : idat_chunks(stream, chunk_bytes)) chunks.push_back(std::move(chunk));
    chunks.insert(chunks.end(), after.begin(), after.end());
    chunks.push_back({"IEND", {}});
    return png_from_chunks(chunks);
  };
  const std::vector<std::uint8_t> stream = zlib_stream(rows);
  const std::vector<std::uint8_t> plain = file_of(stream, 8192);
  put("fast_rgba_wide.png", filtered_png(random_filtered_picture(70, 3, 6, {4, 3, 1})));
  put("fast_stored.png", file_of(zlib_stream(rows, 0), 8192));
  put("fast_fixed_codes.png", file_of(zlib_stream(rows, 9, true), 8192));
  // Pieces of 3 bytes force the 4-byte Adler-32 to lie across at least two chunks.
  put("fast_idat_of_3_bytes.png", file_of(stream, 3));
  put("fast_empty_idat.png", file_of(stream, 8192, {{"IDAT", {}}}));
  put("fast_text_after.png", file_of(stream, 8192, {{"tEXt", {'k', 0, 'v'}}}));
  put("fast_exif_after.png", file_of(stream, 8192, {{"eXIf", {'M', 'M', 0, 42, 0, 0, 0, 8}}}));
  // The lower-case first letter of these types marks them as ancillary, so a reader may pass over
  // those it does not know.
  put("fast_chunks_after.png",
      file_of(
          stream, 8192,
          {{"tIME", {0x07, 0xEA, 12, 18, 23, 59, 0}}, {"fdAT", {0, 0, 0, 1, 9}}, {"prVt", {}}}));
  std::vector<std::uint8_t> trailing = stream;
  trailing.insert(trailing.end(), {0, 1, 2});
  put("fast_data_after_the_end.png", file_of(trailing, 8192));
  // Takes away the 4 bytes of the Adler-32 and the last 5 of the deflate data, yet IEND still
  // follows.
  put("fast_cut_stream.png",
      file_of(std::vector<std::uint8_t>(stream.begin(), stream.end() - 9), 8192));
  // Here the file itself ends early: the 20 bytes are IEND's 12, the IDAT checksum's 4 and the
  // last 4 of the stream, its Adler-32. The IDAT header then promises more than the file holds.
  put("fast_cut_file.png", std::vector<std::uint8_t>(plain.begin(), plain.end() - 20));
  std::vector<std::uint8_t> bad_adler = stream;
  // Only the stored checksum changes, so the rows still inflate whole and the mismatch shows at
  // the very end.
  bad_adler.back() ^= 0x40;
  put("fast_bad_adler.png", file_of(bad_adler, 8192));
  // IEND takes the last 12 bytes (length, type and checksum, with no data), so the byte at size
  // minus 13 is the last one of the chunk before it. The zlib stream stays intact.
  std::vector<std::uint8_t> bad_crc = plain;
  bad_crc[plain.size() - 13] ^= 0x02;  // the IDAT chunk's checksum
  put("fast_bad_crc.png", bad_crc);
}

JpegPicture ramp_jpeg(JpegColour colour, std::uint32_t width, std::uint32_t height,
                      bool progressive) {
  JpegPicture picture;
  picture.width = width;
  picture.height = height;
  picture.colour = colour;
  picture.progressive = progressive;
  picture.quality = 75;
  const int components = components_of(colour);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      for (int c = 0; c < components; ++c) {
        // The channels share their slope along x and differ along y; sums past 255 wrap, so 260
        // becomes 4.
        picture.samples.push_back(static_cast<std::uint8_t>((x * 5 + y * 3 * (c + 1)) % 256));
      }
    }
  }
  return picture;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_decode_image_corpus <folder>\n");
    return 2;
  }
  const std::string folder = argv[1];
  const auto put = [&](const std::string& name, const std::vector<std::uint8_t>& bytes) {
    write_bytes(folder + "/" + name, bytes);
  };
  for (const PngFormat& format : kPngFormats) {
    for (const bool interlaced : {false, true}) {
      const std::string name = std::string(format.name) + (interlaced ? "_adam7" : "");
      // One pixel fills only the first Adam7 pass and leaves the other six empty, while 9x5 is
      // just large enough to put pixels in all seven. At 1 bit, a row of 9 pixels also ends in a
      // partly used byte.
      put(name + "_1x1.png", encode_png(ramp_picture(format, 1, 1, interlaced)));
      put(name + "_9x5.png", encode_png(ramp_picture(format, 9, 5, interlaced)));
      put(name + "_40x27.png", encode_png(ramp_picture(format, 40, 27, interlaced)));
    }
  }
  // The seed names below rely on entry 7 of the table being 8-bit RGB.
  const std::vector<std::uint8_t> rgb = encode_png(ramp_picture(kPngFormats[7], 12, 8, false));
  put("rgb8_text.png",
      with_chunks_before_data(rgb, {{"tEXt", {'k', 0, 'v'}}, {"iTXt", {'k', 0, 0, 0, 0, 0, 'v'}}}));
  put("rgb8_gamma_srgb.png",
      with_chunks_before_data(rgb, {{"gAMA", {0, 0, 0xB1, 0x8F}}, {"sRGB", {0}}}));
  // These sides exceed the long side of 64 that the fuzzer asks for, which the ramps, at most 40
  // wide, do not reach.
  put("flat_200x3.png", flat_png(200, 3));
  put("flat_70x70_adam7.png", flat_png(70, 70, true));
  put_fast_path_seeds(put);

  for (const bool progressive : {false, true}) {
    const std::string kind = progressive ? "_progressive" : "";
    for (const auto& [name, colour] :
         {std::pair{"rgb", JpegColour::rgb}, std::pair{"grey", JpegColour::grey},
          std::pair{"cmyk_adobe", JpegColour::cmyk_adobe},
          std::pair{"cmyk_plain", JpegColour::cmyk_plain}}) {
      // 8x8 is exactly one JPEG block, while neither 37 nor 21 is a multiple of 8, so the larger
      // picture ends in partial blocks on both edges.
      put(std::string(name) + kind + "_8x8.jpg", encode_jpeg(ramp_jpeg(colour, 8, 8, progressive)));
      put(std::string(name) + kind + "_37x21.jpg",
          encode_jpeg(ramp_jpeg(colour, 37, 21, progressive)));
    }
  }
  put("flat_grey_100x40.jpg", flat_jpeg(100, 40));
  return 0;
}
