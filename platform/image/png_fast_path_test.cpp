/*
 * Builds PNG files in memory, some whole and some damaged or odd, and checks that the fast decoder
 * agrees with libspng, whose result is the reference. A picture goes from filtered rows to a zlib
 * stream to chunks to bytes, which are written to a temporary directory and decoded from there by
 * each route under comparison. The routes are the fast path alone, the fast path with one or two
 * CPUs lent, libspng, and decode_png. Two decodes agree when both fail, or when both give the same
 * sizes and pixels. Further tests check the hand-made streams against zlib itself, the row at
 * which the inflate is handed over, and a decode in a child process that has too little address
 * space for a thread.
 */
#include <gtest/gtest.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <functional>
#include <random>
#include <stdexcept>

#include "platform/handles.h"
#include "platform/image/png_decode.h"
#include "platform/system/spare_cpus.h"
#include "testing/address_space.h"
#include "testing/photos.h"
#include "testing/png_writer.h"
#include "testing/temp_dir.h"

namespace platform::image {
namespace {

namespace fixtures = testing_support::fixtures;

// The inflate handed to a lent CPU whatever the image's size.
InflateAside aside_at_any_size() {
  InflateAside aside;
  aside.from_pixels = 0;
  return aside;
}

using fixtures::append_be32;
using fixtures::filtered_png;
using fixtures::filtered_rows;
using fixtures::FilteredPicture;
using fixtures::hand_coded_zlib_stream;
using fixtures::HandCodes;
using fixtures::header_chunk;
using fixtures::idat_chunks;
using fixtures::png_chunks;
using fixtures::png_from_chunks;
using fixtures::PngChunk;
using fixtures::random_filtered_picture;
using fixtures::zlib_stream;

// The filter types PNG defines: none, sub, up, average and Paeth. A 5, as some cases use, is
// outside the standard.
constexpr std::uint8_t kAllFilters[] = {0, 1, 2, 3, 4};

// The results of one file by each route, empty where that route gave no image. decode_every_way()
// fills the fields by position, so their order here and the order of its initializers must change
// together.
struct Decodes {
  std::optional<DecodedImage> fast;
  std::optional<DecodedImage> split;          // the fast path inflating on a thread of its own
  std::optional<DecodedImage> split_checked;  // and checking the codes on another
  std::optional<DecodedImage> spng;
  std::optional<DecodedImage> chosen;  // what decode_png gives
};

// Opens the file anew for each call, so every decoder starts at the first byte and none sees where
// another stopped reading. The handle closes on return, also when the decoder throws.
std::optional<DecodedImage> decode_file(const std::string& path, const auto& decoder) {
  const Owned<std::FILE, &std::fclose> file(std::fopen(path.c_str(), "rb"));
  if (!file) throw std::runtime_error("cannot open the test file");
  return decoder(file.get());
}

// The fast path with `cpus` CPUs to lend, to images of any size.
std::optional<DecodedImage> decode_split(std::FILE* file, int max_long_side, unsigned cpus) {
  // Made afresh for each decode, so the count below speaks of this decode alone.
  system::SpareCpus spare(cpus, 1);
  std::optional<DecodedImage> image =
      decode_png_fast(file, max_long_side, &spare, aside_at_any_size());
  // The CPUs are given back on the way out.
  EXPECT_EQ(spare.borrow(cpus).count(), cpus);
  // A CPU still on loan makes the expectation above fail, but the image is returned all the same
  // and its pixels are compared as well.
  return image;
}

// The directory lives until all the decodes are done, since the returned aggregate is built before
// `dir` is destroyed. No result refers to the file afterwards.
Decodes decode_every_way(const std::vector<std::uint8_t>& bytes, int max_long_side) {
  testing_support::TempDir dir;
  fixtures::write_bytes(dir / "image.png", bytes);
  // Wraps a decoder of (file, longest side) into the one-argument form that decode_file() calls.
  const auto decode = [&](auto&& decoder) {
    return decode_file(dir / "image.png",
                       [&](std::FILE* file) { return decoder(file, max_long_side); });
  };
  // In the order of the fields of Decodes: fast, split with one CPU, split with two, libspng, then
  // decode_png.
  return {decode([](std::FILE* file, int side) { return decode_png_fast(file, side); }),
          decode([](std::FILE* file, int side) { return decode_split(file, side, 1); }),
          decode([](std::FILE* file, int side) { return decode_split(file, side, 2); }),
          decode(decode_png_with_spng),
          decode([](std::FILE* file, int side) { return decode_png(file, side); })};
}

// Two empty results count as the same, so this also checks that two routes refuse the same file.
void expect_same(const std::optional<DecodedImage>& actual,
                 const std::optional<DecodedImage>& expected) {
  // A failure here leaves this function alone, not the test that called it, which goes on to its
  // next comparison.
  ASSERT_EQ(actual.has_value(), expected.has_value());
  if (!actual) return;
  EXPECT_EQ(actual->width, expected->width);
  EXPECT_EQ(actual->height, expected->height);
  EXPECT_EQ(actual->working.width, expected->working.width);
  EXPECT_EQ(actual->working.height, expected->working.height);
  // Compared inside EXPECT_TRUE so that a mismatch reports the expression and not the contents of
  // both pixel buffers.
  EXPECT_TRUE(actual->working.pixels == expected->working.pixels);
}

// A file, whether libspng decodes it, and whether the fast path reads it itself (rather
// than leave it to libspng).
struct Case {
  std::string name;
  std::vector<std::uint8_t> bytes;
  // The table pairs these as true/true, true/false or false/false. A file read by the fast path
  // but refused by libspng would fail the comparison of the two.
  bool decodes = true;
  bool fast = true;
  // The limit on the longest side handed to each decoder; a small one forces heavy shrinking.
  int max_long_side = kWorkingLongSide;
};

// The chunks of a file with `edit` applied and their checksums made anew.
std::vector<std::uint8_t> with_chunks(const std::vector<std::uint8_t>& png,
                                      const std::function<void(std::vector<PngChunk>&)>& edit) {
  // As the checksums are made anew, an edited file is judged for the edit and not for a stale
  // checksum. For the same reason a bad checksum has to be put in after the edits:
  // with_bad_crc(with_chunks(...)), not the reverse.
  std::vector<PngChunk> chunks = png_chunks(png);
  edit(chunks);
  return png_from_chunks(chunks);
}

// The file with one byte of the `index`-th chunk's checksum changed.
std::vector<std::uint8_t> with_bad_crc(std::vector<std::uint8_t> png, std::size_t index) {
  // Reads the big-endian length of the chunk that starts at `at`. A chunk takes 12 bytes besides
  // its data: 4 of length, 4 of type and 4 of checksum. Both checks throw for an index past the
  // last chunk, rather than let the walk read outside the file.
  const auto length_at = [&](std::size_t at) {
    if (at + 12 > png.size()) throw std::out_of_range("no such chunk");
    const std::uint32_t length = std::uint32_t{png[at]} << 24 | std::uint32_t{png[at + 1]} << 16 |
                                 std::uint32_t{png[at + 2]} << 8 | png[at + 3];
    if (at + 12 + length > png.size()) throw std::out_of_range("no such chunk");
    return length;
  };
  // Chunks follow the 8-byte signature. IHDR has 13 bytes of data and so takes 25, which puts
  // chunk 1 at offset 33.
  std::size_t at = 8;
  for (std::size_t i = 0; i < index; ++i) at += 12 + length_at(at);
  // Past the length, the type and the data lies the first of the four checksum bytes.
  png[at + 8 + length_at(at)] ^= 0x01;
  return png;
}

// The file of a picture whose zlib stream is `stream`, in IDAT chunks of `chunk_bytes`.
std::vector<std::uint8_t> png_of_stream(const FilteredPicture& picture,
                                        const std::vector<std::uint8_t>& stream,
                                        std::size_t chunk_bytes = 8192) {
  // IHDR is thus chunk 0, the IDAT chunks start at 1 and IEND is last. The cases that edit a chunk
  // by its index rely on this order.
  std::vector<PngChunk> chunks = {header_chunk(picture)};
  for (PngChunk& chunk : idat_chunks(stream, chunk_bytes)) chunks.push_back(std::move(chunk));
  chunks.push_back({"IEND", {}});
  return png_from_chunks(chunks);
}

// Meant for a `size` no larger than the input; a larger one would append zeros instead.
std::vector<std::uint8_t> cut(std::vector<std::uint8_t> bytes, std::size_t size) {
  bytes.resize(size);
  return bytes;
}

constexpr HandCodes kHandCodes[] = {
    HandCodes::kComplete,           HandCodes::kIncompleteCodeLengths,
    HandCodes::kIncompleteLiterals, HandCodes::kTwoIncompleteDistances,
    HandCodes::kOneDistance,        HandCodes::kNoDistance};

// The switch has no default, so a compiler can warn of an enumerator without a name. The empty
// string after it serves values that no label matches.
std::string hand_codes_name(HandCodes codes) {
  switch (codes) {
    case HandCodes::kComplete:
      return "complete";
    case HandCodes::kIncompleteCodeLengths:
      return "incomplete code-lengths code";
    case HandCodes::kIncompleteLiterals:
      return "incomplete literal/length code";
    case HandCodes::kTwoIncompleteDistances:
      return "two distance codes, incomplete";
    case HandCodes::kOneDistance:
      return "one 1-bit distance code";
    case HandCodes::kNoDistance:
      return "no distance code";
  }
  return "";
}

// The expected verdict for each kind of hand-made code. cases() takes its expectations from here,
// and HandMadeCodesGetZlibsVerdict holds this function against zlib's own inflate, so a wrong
// entry shows there.
bool zlib_takes(HandCodes codes) {
  return codes == HandCodes::kComplete || codes == HandCodes::kOneDistance ||
         codes == HandCodes::kNoDistance;
}

// The values after a case's bytes are, in order, whether libspng decodes it, whether the fast path
// does, and the longest side. Those left out keep their defaults, so a case with no flags must be
// decoded by both.
std::vector<Case> cases() {
  std::vector<Case> out;
  // Indexed by PNG colour type; the empty names stand at 1, 3 and 5, which the loop passes over.
  const char* colour_names[] = {"grey", "", "rgb", "", "grey_alpha", "", "rgba"};
  for (const int colour : {0, 2, 4, 6}) {
    for (const std::uint8_t filter : kAllFilters) {
      out.push_back({std::string(colour_names[colour]) + " filter " + std::to_string(filter),
                     filtered_png(random_filtered_picture(13, 7, colour, {filter}))});
    }
    // Widths around the vectors' 16 bytes, and single-pixel rows and columns.
    for (const std::uint32_t width : {1u, 2u, 5u, 15u, 16u, 17u, 33u}) {
      out.push_back({std::string(colour_names[colour]) + " width " + std::to_string(width),
                     filtered_png(random_filtered_picture(width, 11, colour, {4, 3, 2, 1, 0, 4}))});
    }
    // With a single row there is no row above, so the Paeth filter has to take its upper
    // neighbours as zero.
    out.push_back({std::string(colour_names[colour]) + " one row",
                   filtered_png(random_filtered_picture(29, 1, colour, {4}))});
  }

  // The base of most cases below. A row is a filter byte and 37 RGB pixels, 1 + 37 * 3 = 112
  // bytes, so 23 rows make 2576. The stream of so few bytes fits one IDAT of 8192, which makes the
  // chunks of `plain` IHDR at 0, IDAT at 1 and IEND at 2.
  const FilteredPicture rgb = random_filtered_picture(37, 23, 2, {0, 1, 2, 3, 4});
  const std::vector<std::uint8_t> rows = filtered_rows(rgb);
  const std::vector<std::uint8_t> stream = zlib_stream(rows);
  const std::vector<std::uint8_t> plain = png_of_stream(rgb, stream);
  out.push_back({"stored blocks", png_of_stream(rgb, zlib_stream(rows, 0))});
  out.push_back({"fixed codes", png_of_stream(rgb, zlib_stream(rows, 9, true))});
  out.push_back({"IDAT in chunks of 1 byte", png_of_stream(rgb, stream, 1)});
  out.push_back({"IDAT in chunks of 7 bytes", png_of_stream(rgb, stream, 7)});
  // `position` is an index into the chunks before the insertion: 1 comes before the first IDAT, 3
  // after two of them, and 1 + idat_count just before IEND.
  const auto with_empty_idat = [&](std::size_t position) {
    return with_chunks(png_of_stream(rgb, stream, 100), [&](std::vector<PngChunk>& chunks) {
      chunks.insert(chunks.begin() + static_cast<std::ptrdiff_t>(position), PngChunk{"IDAT", {}});
    });
  };
  out.push_back({"empty IDAT first", with_empty_idat(1)});
  out.push_back({"empty IDAT among the others", with_empty_idat(3)});
  // Rounded up, as a last, partly filled chunk counts too: 250 bytes would make (250 + 99) / 100 =
  // 3 chunks.
  const std::size_t idat_count = (stream.size() + 99) / 100;
  // libspng passes over IDAT chunks after the stream's end; empty ones cost nothing here.
  out.push_back({"empty IDAT after the last", with_empty_idat(1 + idat_count)});

  // The stream itself is sound here and five bytes follow its Adler-32. libspng still gives an
  // image, while the fast path declines and leaves the file to it.
  std::vector<std::uint8_t> trailing = stream;
  trailing.insert(trailing.end(), {1, 2, 3, 4, 5});
  out.push_back({"data after the stream's end", png_of_stream(rgb, trailing), true, false});
  out.push_back({"data after the stream's end in an IDAT of its own",
                 with_chunks(plain,
                             [](std::vector<PngChunk>& chunks) {
                               chunks.insert(chunks.end() - 1, PngChunk{"IDAT", {7, 7, 7}});
                             }),
                 true, false});
  // One more row of 112 bytes, compressed with the rest, so the stream is valid and its Adler-32
  // covers the surplus.
  std::vector<std::uint8_t> extra_row = rows;
  extra_row.insert(extra_row.end(), rows.begin(), rows.begin() + 37 * 3 + 1);
  out.push_back(
      {"a row more than the image", png_of_stream(rgb, zlib_stream(extra_row)), true, false});
  // The stream is valid here too but ends at 2464 bytes of the 2576 that the header calls for.
  out.push_back({"a row short",
                 png_of_stream(rgb, zlib_stream(cut(rows, rows.size() - 37 * 3 - 1))), false,
                 false});
  out.push_back(
      {"a byte short", png_of_stream(rgb, zlib_stream(cut(rows, rows.size() - 1))), false, false});

  // The last four bytes of a zlib stream are the Adler-32 of its data, so this flip leaves the
  // deflate data untouched.
  std::vector<std::uint8_t> bad_adler = stream;
  bad_adler.back() ^= 0x01;
  out.push_back({"bad Adler-32", png_of_stream(rgb, bad_adler), false, false});
  // The same wrong checksum gets another verdict when it is alone in a second IDAT: libspng then
  // gives the image. The fast path must decline, not fail the file for good, so that decode_png
  // can still return what libspng does.
  out.push_back({"bad Adler-32 in an IDAT of its own",
                 with_chunks(png_of_stream(rgb, bad_adler),
                             [](std::vector<PngChunk>& chunks) {
                               PngChunk& data = chunks[1];
                               // The four bytes are copied out before the resize below, which
                               // removes them from the first chunk.
                               PngChunk tail{"IDAT", {data.data.end() - 4, data.data.end()}};
                               data.data.resize(data.data.size() - 4);
                               chunks.insert(chunks.begin() + 2, tail);
                             }),
                 true, false});
  // Chunk 3 is the third IDAT of 100 bytes, so sound data comes before the damage.
  out.push_back(
      {"bad IDAT checksum", with_bad_crc(png_of_stream(rgb, stream, 100), 3), false, false});
  out.push_back({"bad IEND checksum", with_bad_crc(plain, 2), false, false});
  const PngChunk gamma{"gAMA", {0, 0, 0xB1, 0x8F}};
  out.push_back(
      {"bad checksum of an ancillary chunk", with_bad_crc(filtered_png(rgb, {gamma}), 1)});
  out.push_back({"bad checksum of a text chunk",
                 with_bad_crc(filtered_png(rgb, {{"tEXt", {'k', 0, 'v'}}}), 1)});

  // 40 bytes end inside the length and type of the IDAT, which starts at 33. Half the size is
  // meant to fall in the image data. Taking 12 bytes off removes exactly IEND, and 13 takes the
  // last byte of the IDAT's checksum as well.
  for (const std::size_t size :
       {std::size_t{40}, plain.size() / 2, plain.size() - 13, plain.size() - 12}) {
    out.push_back({"cut to " + std::to_string(size) + " bytes", cut(plain, size), false, false});
  }
  // libspng does without the last byte of IEND's checksum; the fast path leaves it that case.
  out.push_back({"cut by one byte", cut(plain, plain.size() - 1), true, false});
  out.push_back({"filter type 5", filtered_png(random_filtered_picture(9, 6, 2, {1, 2, 3, 5})),
                 false, false});

  // Replaces the two header bytes and leaves the deflate data as it was. The header's check is
  // made right again, so that a refusal comes from the window size or the dictionary flag and not
  // from the check.
  const auto zlib_header = [&](std::uint8_t first, std::uint8_t second_flags) {
    std::vector<std::uint8_t> edited = stream;
    edited[0] = first;
    edited[1] = second_flags;
    // zlib requires the two bytes, read as one big-endian number, to be a multiple of 31. For
    // 0x1800, which is 6144, the remainder is 6, so 25 is added and 0x1819 = 31 * 199. 0x7820 is a
    // multiple already; the outer modulo turns its 31 - 0 into 0, where adding 31 would change the
    // flag bits.
    edited[1] =
        static_cast<std::uint8_t>(edited[1] + (31 - (edited[0] << 8 | edited[1]) % 31) % 31);
    return png_of_stream(rgb, edited);
  };
  // The high four bits of the first byte, plus 8, give the window as a power of two: 1 stands for
  // 2^9 = 512 bytes, and 8 for 2^16, beyond the 32 KiB that zlib allows.
  out.push_back({"zlib header of a 512-byte window", zlib_header(0x18, 0x00)});
  out.push_back({"zlib header of a 64 KiB window", zlib_header(0x88, 0x00), false, false});
  out.push_back({"zlib header asking for a dictionary", zlib_header(0x78, 0x20), false, false});
  // Any change by one breaks the multiple of 31.
  std::vector<std::uint8_t> bad_check = stream;
  bad_check[1] ^= 0x01;
  out.push_back({"zlib header check wrong", png_of_stream(rgb, bad_check), false, false});

  // Three 16-bit samples, one for each of red, green and blue. On RGBA, in the next case, the
  // standard forbids the chunk, yet the file still has to decode.
  out.push_back({"transparent colour", filtered_png(rgb, {{"tRNS", {0, 1, 0, 2, 0, 3}}})});
  // libspng passes over an ancillary chunk that it finds wrong, in any way.
  out.push_back({"transparent colour on RGBA", filtered_png(random_filtered_picture(8, 8, 6, {1}),
                                                            {{"tRNS", {0, 1, 0, 2, 0, 3}}})});
  out.push_back({"text after the image data", with_chunks(plain, [](std::vector<PngChunk>& chunks) {
                   chunks.insert(chunks.end() - 1, PngChunk{"tEXt", {'k', 0, 'v'}});
                 })});
  // Inserts before the last chunk, which is IEND, and so behind the image data.
  const auto with_after = [&](const PngChunk& chunk) {
    return with_chunks(
        plain, [&](std::vector<PngChunk>& chunks) { chunks.insert(chunks.end() - 1, chunk); });
  };
  out.push_back(
      {"time after the image data", with_after({"tIME", {0x07, 0xEA, 12, 18, 23, 59, 0}})});
  out.push_back({"animation frame after the image data", with_after({"fdAT", {0, 0, 0, 1, 9}})});
  out.push_back({"empty private chunk after the image data", with_after({"prVt", {}})});
  out.push_back(
      {"unknown critical chunk after the image data", with_after({"CRIt", {1}}), false, false});
  const auto with_exif_after = [&](std::vector<std::uint8_t> exif) {
    return with_chunks(plain, [&](std::vector<PngChunk>& chunks) {
      chunks.insert(chunks.end() - 1, PngChunk{"eXIf", exif});
    });
  };
  // The smallest big-endian TIFF block: byte order, the number 42, the offset 8 of the first
  // directory, and a directory of no entries.
  const std::vector<std::uint8_t> exif = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 0};
  out.push_back({"EXIF after the image data", with_exif_after(exif)});
  out.push_back({"malformed EXIF after the image data", with_exif_after({'x', 'y', 'z', 'w', 1})});
  out.push_back({"empty EXIF after the image data", with_exif_after({}), false, false});
  out.push_back(
      {"EXIF after the image data with a bad checksum", with_bad_crc(with_exif_after(exif), 2)});
  out.push_back({"EXIF before and after the image data",
                 with_chunks(with_exif_after(exif), [&](std::vector<PngChunk>& chunks) {
                   // Right after IHDR, hence ahead of the image data, while the other copy stays
                   // behind it.
                   chunks.insert(chunks.begin() + 1, PngChunk{"eXIf", exif});
                 })});
  // libspng drops it, being out of place.
  out.push_back({"gamma after the image data", with_after(gamma)});
  out.push_back({"no IEND",
                 with_chunks(plain, [](std::vector<PngChunk>& chunks) { chunks.pop_back(); }),
                 false, false});
  out.push_back(
      {"IEND with data",
       with_chunks(plain, [](std::vector<PngChunk>& chunks) { chunks.back().data = {0}; }), false,
       false});

  // Several batches of rows, shrunk and copied as they are.
  out.push_back({"large RGB, shrunk",
                 filtered_png(random_filtered_picture(1500, 700, 2, {4, 1, 3, 2, 0})), true, true});
  out.push_back({"large RGBA, shrunk a little",
                 filtered_png(random_filtered_picture(1030, 300, 6, {3, 4})), true, true});
  out.push_back({"RGB kept at its size", filtered_png(random_filtered_picture(300, 400, 2, {4, 2})),
                 true, true});
  // The long side goes from 700 to at most 64, so about eleven source pixels in each direction
  // feed one result pixel.
  out.push_back({"grey shrunk a lot", filtered_png(random_filtered_picture(700, 500, 0, {1, 4})),
                 true, true, 64});
  // Damage well past the first batches, so that an inflate ahead has batches in hand.
  const FilteredPicture large = random_filtered_picture(1500, 700, 2, {4, 1, 3, 2, 0});
  const std::vector<std::uint8_t> large_stream = zlib_stream(filtered_rows(large));
  // One entry for each of rows 0 to 499, of which the last is the undefined type. The picture has
  // 700 rows, so the damage is met with many rows already done.
  std::vector<std::uint8_t> filters(500, 4);
  filters.back() = 5;
  out.push_back({"large RGB, filter type 5 in row 499",
                 filtered_png(random_filtered_picture(1500, 700, 2, filters)), false, false});
  std::vector<std::uint8_t> damaged = large_stream;
  damaged[damaged.size() / 2] ^= 0x10;
  out.push_back({"large RGB, stream damaged mid-way", png_of_stream(large, damaged), false, false});
  std::vector<std::uint8_t> large_bad_adler = large_stream;
  large_bad_adler.back() ^= 0x01;
  out.push_back({"large RGB, bad Adler-32", png_of_stream(large, large_bad_adler), false, false});
  const std::vector<std::uint8_t> large_png = png_of_stream(large, large_stream);
  out.push_back({"large RGB, cut mid-way", cut(large_png, large_png.size() / 2), false, false});

  // Blocks whose codes leave room unused: zlib refuses them, but for a lone 1-bit distance
  // code or none, even where the unused codes never occur.
  for (const HandCodes codes : kHandCodes) {
    const bool decodes = zlib_takes(codes);
    const std::string name = "hand-made codes: " + hand_codes_name(codes);
    // The same value serves both flags: the fast path is expected to read exactly those codes that
    // zlib takes, and to refuse the rest itself.
    out.push_back(
        {name, png_of_stream(rgb, hand_coded_zlib_stream(rows, codes)), decodes, decodes});
    out.push_back({name + ", IDAT in chunks of 1 byte",
                   png_of_stream(rgb, hand_coded_zlib_stream(rows, codes), 1), decodes, decodes});
    out.push_back({name + ", large",
                   png_of_stream(large, hand_coded_zlib_stream(filtered_rows(large), codes)),
                   decodes, decodes});
  }
  return out;
}

TEST(PngFastPath, GivesWhatLibspngGives) {
  for (const Case& test : cases()) {
    SCOPED_TRACE(test.name + ", " + std::to_string(test.bytes.size()) + " bytes");
    const Decodes decodes = decode_every_way(test.bytes, test.max_long_side);
    // The verdicts are checked against the table first. Comparing the routes alone would let a
    // case pass in which they all failed.
    EXPECT_EQ(decodes.spng.has_value(), test.decodes);
    EXPECT_EQ(decodes.fast.has_value(), test.fast);
    if (decodes.fast) expect_same(decodes.fast, decodes.spng);
    // Held against the fast path without a thread, not against libspng: lending CPUs may change
    // neither the pixels nor which files it declines.
    expect_same(decodes.split, decodes.fast);
    expect_same(decodes.split_checked, decodes.fast);
    expect_same(decodes.chosen, decodes.spng);
  }
}

// The hand-made streams are what they claim to be: zlib's own inflate refuses each with
// its message, or takes it whole.
TEST(PngFastPath, HandMadeCodesGetZlibsVerdict) {
  const std::vector<std::uint8_t> data =
      filtered_rows(random_filtered_picture(37, 23, 2, {0, 1, 2, 3, 4}));
  // A null message marks a stream that zlib must take whole.
  const std::pair<HandCodes, const char*> verdicts[] = {
      {HandCodes::kComplete, nullptr},
      {HandCodes::kIncompleteCodeLengths, "invalid code lengths set"},
      {HandCodes::kIncompleteLiterals, "invalid literal/lengths set"},
      {HandCodes::kTwoIncompleteDistances, "invalid distances set"},
      {HandCodes::kOneDistance, nullptr},
      {HandCodes::kNoDistance, nullptr},
  };
  for (const auto& [codes, message] : verdicts) {
    SCOPED_TRACE(hand_codes_name(codes));
    std::vector<std::uint8_t> stream = hand_coded_zlib_stream(data, codes);
    // One byte more than the data needs, so a stream that gives too much shows up as `made` being
    // larger than the 2576 expected, rather than stopping at a full buffer.
    std::vector<std::uint8_t> out(data.size() + 1);
    // Zeroed because inflateInit reads the allocator fields and the input fields; null allocators
    // select zlib's own.
    z_stream z{};
    ASSERT_EQ(inflateInit(&z), Z_OK);
    z.next_in = stream.data();
    z.avail_in = static_cast<uInt>(stream.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int status = inflate(&z, Z_FINISH);
    // The message is null when zlib has nothing to say, and a std::string must not be built from
    // null.
    const std::string error = z.msg != nullptr ? z.msg : "";
    const std::size_t made = out.size() - z.avail_out;
    inflateEnd(&z);
    if (message == nullptr) {
      EXPECT_EQ(status, Z_STREAM_END) << error;
      EXPECT_EQ(made, data.size());
      // Drops the spare byte, without which the vectors would differ in size and never compare
      // equal.
      out.resize(made);
      EXPECT_TRUE(out == data);
    } else {
      EXPECT_EQ(status, Z_DATA_ERROR);
      EXPECT_EQ(error, message);
    }
    EXPECT_EQ(zlib_takes(codes), message == nullptr);
  }
}

// Streams damaged anywhere, block headers included, which the check of the codes reads
// beside the inflate: what decode_png gives is libspng's, with or without a thread.
TEST(PngFastPath, DamagedStreamsGetLibspngsVerdict) {
  const FilteredPicture picture = random_filtered_picture(37, 23, 2, {0, 1, 2, 3, 4});
  const std::vector<std::uint8_t> rows = filtered_rows(picture);
  // A fixed seed gives the same damage in each run, so a failing round can be found again by its
  // number. The generator runs on from one kind of code to the next, so a new entry at the front
  // of kHandCodes changes the damage of those after it.
  std::mt19937 random(7);
  for (const HandCodes codes : kHandCodes) {
    const std::vector<std::uint8_t> stream = hand_coded_zlib_stream(rows, codes);
    for (int round = 0; round < 60; ++round) {
      std::vector<std::uint8_t> damaged = stream;
      // One to three bits of the deflate data, not of its zlib header.
      const int flips = 1 + static_cast<int>(random() % 3);
      for (int i = 0; i < flips; ++i) {
        // Leaves out the 2 bytes of header and the 4 of Adler-32: in a stream of 100 bytes, `at`
        // runs from 2 to 95.
        const std::size_t at = 2 + random() % (damaged.size() - 6);
        // Two flips may hit the same bit and cancel out. That does no harm, as the round expects
        // agreement between the decoders and no particular verdict.
        damaged[at] = static_cast<std::uint8_t>(damaged[at] ^ (1u << (random() % 8)));
      }
      SCOPED_TRACE(hand_codes_name(codes) + ", round " + std::to_string(round));
      const Decodes decodes = decode_every_way(png_of_stream(picture, damaged), kWorkingLongSide);
      // The fast path may decline a file that libspng decodes, but an image it does give must be
      // libspng's.
      if (decodes.fast) expect_same(decodes.fast, decodes.spng);
      expect_same(decodes.split, decodes.fast);
      expect_same(decodes.split_checked, decodes.fast);
      expect_same(decodes.chosen, decodes.spng);
    }
  }
}

// Photos as encoders write them, with their ancillary chunks and streams of every length.
TEST(PngFastPath, ReadsPhotosItself) {
  for (const char* name :
       {"astronaut.png", "coffee.png", "chelsea.png", "camera.png", "motorcycle_left.png"}) {
    SCOPED_TRACE(name);
    const std::string bytes = testing_support::read_file(testing_support::sample_photo(name));
    const Decodes decodes =
        decode_every_way(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), kWorkingLongSide);
    // Equality alone would not do here: decode_png gives the right pixels also when the fast path
    // declines a photo, and that would go unnoticed.
    ASSERT_TRUE(decodes.fast);
    expect_same(decodes.fast, decodes.spng);
    expect_same(decodes.split, decodes.fast);
    expect_same(decodes.split_checked, decodes.fast);
  }
}

// At the size from which a lent CPU inflates, and just below it, the CPU lent from the
// start or only from a later row on (as another image's work gives one back): the thread
// takes the inflate over at the first batch from there that leaves a few to come, and
// what decode_png gives is libspng's, undamaged or damaged, whichever batch it begins at.
TEST(PngFastPath, GivesTheSameWithACpuToSpare) {
  const std::uint32_t side = 2048;
  // Ties the test to the threshold. With 2048 rows the image has exactly the 4194304 pixels from
  // which the inflate moves aside, and with 2047 it stays below; should the constant change, this
  // stops compiling and `side` has to follow.
  static_assert(std::int64_t{2048} * 2048 == kInflateAsideFromPixels);
  const auto batch = static_cast<std::int64_t>(filtered_rows_a_batch(side, 1));
  // The last batch boundary with at least kFewestBatchesAside whole batches after it. If a batch
  // were 100 rows and the fewest 3, a height of 2048 would give (2048 - 300) / 100 * 100 = 1700,
  // since from 1800 just 248 rows would remain.
  const auto last_handed_over = [&](std::int64_t height) {
    return (height - batch * static_cast<std::int64_t>(kFewestBatchesAside)) / batch * batch;
  };
  for (const std::uint32_t height : {side, side - 1}) {
    const FilteredPicture picture = random_filtered_picture(side, height, 0, {0, 1, 2, 3, 4});
    const std::vector<std::uint8_t> rows = filtered_rows(picture);
    const std::vector<std::uint8_t> stream = zlib_stream(rows);
    std::vector<std::uint8_t> damaged = stream;
    // Three quarters into the stream, so that at least the first half of the rows comes out sound,
    // as the table below counts on.
    damaged[damaged.size() * 3 / 4] ^= 0x10;
    std::vector<std::uint8_t> bad_adler = stream;
    bad_adler.back() ^= 0x01;
    const std::vector<std::uint8_t> whole = png_of_stream(picture, stream);
    // Each file, and rows its stream gives at least before it fails, if it does.
    const std::pair<Case, std::int64_t> files[] = {
        {{"whole", whole}, height},
        {{"damaged", png_of_stream(picture, damaged), false}, height / 2},
        {{"bad Adler-32", png_of_stream(picture, bad_adler), false}, height},
        {{"cut", cut(whole, whole.size() * 2 / 3), false}, height / 2}};
    const std::int64_t last = last_handed_over(height);
    // Rows about the batches' boundaries, the last that a thread takes over and the first
    // that it no longer does.
    const std::int64_t from_rows[] = {0,          1,    batch - 1, batch,     batch + 1,
                                      height / 3, last, last + 1,  height - 1};
    for (const auto& [file, sound_rows] : files) {
      testing_support::TempDir dir;
      fixtures::write_bytes(dir / "image.png", file.bytes);
      // Decoded once for each file, since the reference does not depend on the row at which a CPU
      // is lent.
      const std::optional<DecodedImage> spng = decode_file(dir / "image.png", [](std::FILE* f) {
        return decode_png_with_spng(f, kWorkingLongSide);
      });
      EXPECT_EQ(spng.has_value(), file.decodes);
      for (const std::int64_t from_row : from_rows) {
        SCOPED_TRACE(file.name + ", " + std::to_string(height) + " rows, a CPU from row " +
                     std::to_string(from_row));
        system::SpareCpus spare(1, 1);
        // Collects every call, so comparing it with a single row also proves that the handover
        // happened no more than once.
        std::vector<std::int64_t> handed_over;
        // The fast path's own verdict, which decode_png would not pass on unless libspng's
        // were the same.
        const std::optional<DecodedImage> lent = decode_file(dir / "image.png", [&](std::FILE* f) {
          // from_pixels keeps its default here, unlike in aside_at_any_size(), because the size
          // threshold is part of what is tested.
          return decode_png_fast(f, kWorkingLongSide, &spare,
                                 {.from_row = from_row, .handed_over = [&](std::int64_t row) {
                                    handed_over.push_back(row);
                                  }});
        });
        expect_same(lent, spng);
        EXPECT_EQ(spare.borrow(1).count(), 1u);
        const bool big = std::int64_t{side} * height >= kInflateAsideFromPixels;
        // A handover happens at a batch boundary, so the row is rounded up to the next one. With
        // batches of 100 rows, 0 stays 0, 1 and 100 give 100, and 101 gives 200.
        const std::int64_t expected = (from_row + batch - 1) / batch * batch;
        // The batch that starts at the handover must also be sound, or the decode may end before
        // it gets there. Where the image is big enough and the row early enough but the damage
        // comes too soon, neither branch applies and nothing is claimed about the handover.
        if (big && expected <= last && expected + batch <= sound_rows) {
          EXPECT_EQ(handed_over, std::vector<std::int64_t>{expected});
        } else if (!big || expected > last) {
          EXPECT_TRUE(handed_over.empty());
        }
      }
    }
  }
}

// Where no thread can be made for the inflate (here, no room for its stack), the calling
// thread inflates itself, to the same pixels.
TEST(PngFastPath, InflatesItselfWhenNoThreadCanBeMade) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "The sanitizers reserve more address space than any limit allows";
#else
  // The stack size that a thread made without attributes of its own gets; the test needs it to
  // exceed the room left below.
  pthread_attr_t defaults;
  ASSERT_EQ(::pthread_getattr_default_np(&defaults), 0);
  std::size_t stack_bytes = 0;
  ::pthread_attr_getstacksize(&defaults, &stack_bytes);
  ::pthread_attr_destroy(&defaults);
  // 4 MiB for the decode's own buffers. A default stack of that size or less might still fit, and
  // the thread would then start after all.
  constexpr std::uint64_t kRoom = std::uint64_t{4} << 20;
  if (stack_bytes <= kRoom) GTEST_SKIP() << "threads' stacks fit in the room left";
  testing_support::TempDir dir;
  fixtures::write_bytes(dir / "image.png",
                        filtered_png(random_filtered_picture(1500, 700, 2, {4, 1, 3, 2, 0})));
  const auto decode = [&](system::SpareCpus* spare) {
    return decode_file(dir / "image.png", [&](std::FILE* f) {
      return decode_png_fast(f, kWorkingLongSide, spare, aside_at_any_size());
    });
  };
  // Decoded before the fork and without a limit, so the child has the expected pixels at hand and
  // needs no room to make them.
  const std::optional<DecodedImage> serial = decode(nullptr);
  ASSERT_TRUE(serial);
  // The limit on address space holds for a whole process, so it is set in a child and the other
  // tests keep theirs.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Large blocks then come from fresh mappings, never from the heap's free space.
    ::mallopt(M_MMAP_THRESHOLD, 1 << 16);
    // Measured in the child just before the limit is set, so that the room left is counted from
    // what is mapped by then.
    const rlim_t limit = testing_support::address_space_bytes() + kRoom;
    const rlimit address_space{limit, limit};
    if (::setrlimit(RLIMIT_AS, &address_space) != 0) ::_exit(3);
    try {
      // From here on the child leaves through _exit: 0 for the right pixels with the CPU given
      // back, 1 for a wrong result, 2 for an exception, and 3 above for a limit that could not be
      // set. Returning instead would remove the parent's temporary directory and run the remaining
      // tests a second time.
      system::SpareCpus spare(1, 1);
      const std::optional<DecodedImage> image = decode(&spare);
      // Checked in the child because a failed start of the thread must still return the CPU it was
      // meant for.
      const bool given_back = spare.borrow(1).count() == 1;
      ::_exit(image && image->working.pixels == serial->working.pixels && given_back ? 0 : 1);
    } catch (...) {
      ::_exit(2);
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

// 16-bit samples are libspng's alone, also where the data would pass for 8-bit ones: a
// file whose IHDR says 16 bits but whose rows are those of 8 bits is cut short for libspng,
// and for the fast path too.
TEST(PngFastPath, LeavesSixteenBitFilesToLibspngWhateverTheirData) {
  for (const int colour : {0, 2, 4, 6}) {
    SCOPED_TRACE(colour);
    const FilteredPicture picture = random_filtered_picture(12, 10, colour, {0, 1, 4});
    const std::vector<std::uint8_t> eight = filtered_png(picture);
    // Byte 8 of IHDR's data is the bit depth, after 4 bytes each of width and height. For grey, a
    // row of 12 samples now calls for 1 + 24 = 25 bytes where the data has 13, so 10 rows give 130
    // bytes of the 250 needed.
    const std::vector<std::uint8_t> sixteen =
        with_chunks(eight, [](std::vector<PngChunk>& chunks) { chunks[0].data[8] = 16; });
    const Decodes decodes = decode_every_way(sixteen, kWorkingLongSide);
    EXPECT_FALSE(decodes.spng);
    EXPECT_FALSE(decodes.fast);
    EXPECT_FALSE(decodes.split);
    EXPECT_FALSE(decodes.chosen);
  }
}

// Covers 16-bit samples, samples of less than a byte, and interlacing, each in a sound file. The
// fast path must decline and decode_png must still give libspng's image.
TEST(PngFastPath, LeavesOtherFormatsToLibspng) {
  fixtures::PngPicture picture;
  picture.width = 9;
  picture.height = 4;
  for (const auto& [color_type, bit_depth, interlaced] :
       {std::tuple{2, 16, false}, std::tuple{0, 4, false}, std::tuple{6, 8, true}}) {
    picture.color_type = color_type;
    picture.bit_depth = bit_depth;
    picture.interlaced = interlaced;
    // One value for each channel of each pixel, for RGB 9 * 4 * 3 = 108. The value 1 fits in the
    // 4-bit samples too.
    picture.samples.assign(9 * 4 * fixtures::channels_of(color_type), 1);
    const Decodes decodes = decode_every_way(fixtures::encode_png(picture), kWorkingLongSide);
    EXPECT_FALSE(decodes.fast);
    // Without this, two empty results would pass the comparison below.
    ASSERT_TRUE(decodes.spng);
    expect_same(decodes.chosen, decodes.spng);
  }
}

}  // namespace
}  // namespace platform::image
