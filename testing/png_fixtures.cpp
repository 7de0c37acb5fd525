/*
 * Builds PNG files from sample values and takes them apart into chunks and back. Encoding packs
 * the samples into rows as the file stores them and hands them to libspng with the header and any
 * palette. The chunk functions work on the finished bytes: a test can split a file, change, drop
 * or add chunks, and join them again with fresh lengths and checksums.
 */
#include "testing/png_fixtures.h"

#include <spng.h>
#include <zlib.h>

#include <cstdlib>
#include <stdexcept>

#include "platform/handles.h"
#include "platform/image/spng_context.h"
#include "testing/temp_dir.h"

namespace testing_support::fixtures {
namespace {

// Rows as the file stores them (SPNG_FMT_RAW): packed below 8 bits, big-endian at 16.
std::vector<std::uint8_t> raw_rows(const PngPicture& picture) {
  const std::size_t row_samples = std::size_t{picture.width} * channels_of(picture.color_type);
  // Rounds up to whole bytes, as each PNG row starts on a byte: 3 samples of 4 bits are 12 bits,
  // (12 + 7) / 8 = 2 bytes.
  const std::size_t row_bytes = (row_samples * picture.bit_depth + 7) / 8;
  std::vector<std::uint8_t> raw(row_bytes * picture.height, 0);
  for (std::uint32_t y = 0; y < picture.height; ++y) {
    std::uint8_t* row = raw.data() + y * row_bytes;
    for (std::size_t i = 0; i < row_samples; ++i) {
      // Bounds-checked, so a picture with too few samples throws instead of reading past the end.
      const std::uint16_t value = picture.samples.at(y * row_samples + i);
      if (picture.bit_depth == 16) {
        row[2 * i] = static_cast<std::uint8_t>(value >> 8);
        row[2 * i + 1] = static_cast<std::uint8_t>(value & 0xFF);
      } else if (picture.bit_depth == 8) {
        row[i] = static_cast<std::uint8_t>(value);
      } else {
        const std::size_t bit = i * picture.bit_depth;
        // The first sample takes the highest bits. At depth 2, sample 1 starts at bit 2 and shifts
        // by 8 - 2 - 2 = 4, into bits 5 and 4. A value must fit its depth, or it runs into the
        // sample before it.
        const int shift = 8 - picture.bit_depth - static_cast<int>(bit % 8);
        row[bit / 8] = static_cast<std::uint8_t>(row[bit / 8] | (value << shift));
      }
    }
  }
  return raw;
}

// Turns a libspng status into an exception; 0 is success, and `what` names the step that failed.
void check(int status, const char* what) {
  if (status != 0) throw std::runtime_error(std::string(what) + ": " + spng_strerror(status));
}

std::uint32_t get_u32(const std::uint8_t* bytes) {
  return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 |
         std::uint32_t{bytes[2]} << 8 | bytes[3];
}

constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

}  // namespace

int channels_of(int color_type) {
  switch (color_type) {
    case 0:
    case 3:
      return 1;
    case 4:
      return 2;
    case 2:
      return 3;
    default:
      return 4;
  }
}

void append_be32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<std::uint8_t>(value >> shift));
}

std::vector<std::uint8_t> encode_png(const PngPicture& picture) {
  platform::image::SpngContext ctx(spng_ctx_new(SPNG_CTX_ENCODER));
  check(spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1), "buffer");
  spng_ihdr header{};
  header.width = picture.width;
  header.height = picture.height;
  header.bit_depth = static_cast<std::uint8_t>(picture.bit_depth);
  header.color_type = static_cast<std::uint8_t>(picture.color_type);
  header.interlace_method = picture.interlaced ? SPNG_INTERLACE_ADAM7 : SPNG_INTERLACE_NONE;
  check(spng_set_ihdr(ctx.get(), &header), "ihdr");
  // The palette has to be set before the image is encoded, because its chunk precedes the image
  // data. libspng's array holds 256 entries, the most a palette may have.
  if (!picture.palette.empty()) {
    spng_plte palette{};
    palette.n_entries = static_cast<std::uint32_t>(picture.palette.size());
    for (std::size_t i = 0; i < picture.palette.size(); ++i) {
      palette.entries[i] = {picture.palette[i][0], picture.palette[i][1], picture.palette[i][2], 0};
    }
    check(spng_set_plte(ctx.get(), &palette), "plte");
  }
  // May be shorter than the palette: PNG takes entries without an alpha value as opaque.
  if (!picture.palette_alpha.empty()) {
    spng_trns transparency{};
    transparency.n_type3_entries = static_cast<std::uint32_t>(picture.palette_alpha.size());
    for (std::size_t i = 0; i < picture.palette_alpha.size(); ++i) {
      transparency.type3_alpha[i] = picture.palette_alpha[i];
    }
    check(spng_set_trns(ctx.get(), &transparency), "trns");
  }
  const std::vector<std::uint8_t> raw = raw_rows(picture);
  // Finalizing also writes the end chunk, which completes the file so that its buffer can be
  // fetched.
  check(spng_encode_image(ctx.get(), raw.data(), raw.size(), SPNG_FMT_RAW, SPNG_ENCODE_FINALIZE),
        "encode");
  std::size_t size = 0;
  int error = 0;
  // libspng gives this buffer to the caller, who must release it with free; the owner does so even
  // if the check below throws.
  const platform::Owned<void, &std::free> buffer(spng_get_png_buffer(ctx.get(), &size, &error));
  check(error, "buffer");
  const auto* bytes = static_cast<const std::uint8_t*>(buffer.get());
  return {bytes, bytes + size};
}

PngPicture rgb8_picture(std::uint32_t width, std::uint32_t height,
                        const std::vector<std::uint8_t>& rgb) {
  PngPicture picture;
  picture.width = width;
  picture.height = height;
  picture.samples.assign(rgb.begin(), rgb.end());
  return picture;
}

// Expects well-formed input: the signature is skipped unchecked, and each length must match the
// data that follows. Checksums are dropped, as joining the chunks computes new ones.
std::vector<PngChunk> png_chunks(const std::vector<std::uint8_t>& png) {
  std::vector<PngChunk> chunks;
  std::size_t at = sizeof kSignature;
  // 12 bytes are the least a chunk takes: length, type and checksum of 4 each. An IHDR with 13
  // bytes of data thus moves `at` by 25.
  while (at + 12 <= png.size()) {
    const std::uint32_t length = get_u32(&png[at]);
    PngChunk chunk;
    chunk.type.assign(reinterpret_cast<const char*>(&png[at + 4]), 4);
    chunk.data.assign(png.begin() + static_cast<std::ptrdiff_t>(at + 8),
                      png.begin() + static_cast<std::ptrdiff_t>(at + 8 + length));
    chunks.push_back(std::move(chunk));
    at += 12 + length;
  }
  return chunks;
}

std::vector<std::uint8_t> png_from_chunks(const std::vector<PngChunk>& chunks) {
  std::vector<std::uint8_t> png(std::begin(kSignature), std::end(kSignature));
  for (const PngChunk& chunk : chunks) {
    // The length comes from the data as it is now, so a chunk whose data was edited is still
    // consistent.
    append_be32(png, static_cast<std::uint32_t>(chunk.data.size()));
    const std::size_t type_at = png.size();
    png.insert(png.end(), chunk.type.begin(), chunk.type.end());
    png.insert(png.end(), chunk.data.begin(), chunk.data.end());
    // The checksum covers type and data but not the length, hence the start at type_at.
    const auto crc = crc32(0, &png[type_at], static_cast<uInt>(png.size() - type_at));
    append_be32(png, static_cast<std::uint32_t>(crc));
  }
  return png;
}

void write_bytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  testing_support::write_file(path, std::string(bytes.begin(), bytes.end()));
}

}  // namespace testing_support::fixtures
