#include "testing/flat_image_fixtures.h"

#include <zlib.h>

#include <algorithm>
#include <initializer_list>
#include <stdexcept>

#include "testing/png_fixtures.h"

namespace testing_support::fixtures {
namespace {

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    out.push_back(static_cast<std::uint8_t>(value >> shift));
  }
}

void put_bytes(std::vector<std::uint8_t>& out, std::initializer_list<std::uint8_t> bytes) {
  for (const std::uint8_t byte : bytes) out.push_back(byte);
}

void put_u16(std::vector<std::uint8_t>& out, std::uint32_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

// A JPEG marker segment: the marker, its length and its content.
void put_segment(std::vector<std::uint8_t>& out, std::uint8_t marker,
                 const std::vector<std::uint8_t>& content) {
  out.push_back(0xFF);
  out.push_back(marker);
  put_u16(out, static_cast<std::uint32_t>(content.size() + 2));
  out.insert(out.end(), content.begin(), content.end());
}

}  // namespace

std::vector<std::uint8_t> flat_png(std::uint32_t width, std::uint32_t height, bool interlaced) {
  PngChunk header{"IHDR", {}};
  put_u32(header.data, width);
  put_u32(header.data, height);
  put_bytes(header.data, {1, 0, 0, 0, interlaced ? std::uint8_t{1} : std::uint8_t{0}});

  // Every row is its filter byte (none) and zero bits, so the stream is that many zeros:
  // rows of the seven Adam7 passes (those that are not empty) when interlaced.
  const auto rows_bytes = [](std::uint64_t pass_width, std::uint64_t pass_height) {
    return pass_width == 0 ? 0 : pass_height * (1 + (pass_width + 7) / 8);
  };
  std::uint64_t zeros = rows_bytes(width, height);
  if (interlaced) {
    static constexpr int kStartX[7] = {0, 4, 0, 2, 0, 1, 0};
    static constexpr int kStartY[7] = {0, 0, 4, 0, 2, 0, 1};
    static constexpr int kStepX[7] = {8, 8, 4, 4, 2, 2, 1};
    static constexpr int kStepY[7] = {8, 8, 8, 4, 4, 2, 2};
    zeros = 0;
    for (int pass = 0; pass < 7; ++pass) {
      zeros += rows_bytes((width + kStepX[pass] - 1 - kStartX[pass]) / kStepX[pass],
                          (height + kStepY[pass] - 1 - kStartY[pass]) / kStepY[pass]);
    }
  }
  const std::vector<std::uint8_t> block(1 << 16, 0);
  z_stream stream{};
  if (deflateInit(&stream, Z_BEST_SPEED) != Z_OK) throw std::runtime_error("deflateInit");
  PngChunk data{"IDAT", {}};
  std::vector<std::uint8_t> out(1 << 16);
  while (true) {
    const bool last = zeros == 0;
    const std::uint64_t now = std::min<std::uint64_t>(zeros, block.size());
    zeros -= now;
    stream.next_in = const_cast<Bytef*>(block.data());
    stream.avail_in = static_cast<uInt>(now);
    int status = Z_OK;
    do {
      stream.next_out = out.data();
      stream.avail_out = static_cast<uInt>(out.size());
      status = deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
      data.data.insert(data.data.end(), out.data(), stream.next_out);
    } while (stream.avail_out == 0 || (last && status != Z_STREAM_END));
    if (last) break;
  }
  deflateEnd(&stream);
  return png_from_chunks({header, data, PngChunk{"IEND", {}}});
}

std::vector<std::uint8_t> flat_jpeg(std::uint16_t width, std::uint16_t height) {
  std::vector<std::uint8_t> jpeg = {0xFF, 0xD8};
  std::vector<std::uint8_t> quantisation(65, 1);  // table 0, every step 1
  quantisation[0] = 0;
  put_segment(jpeg, 0xDB, quantisation);
  std::vector<std::uint8_t> frame = {8};  // 8-bit samples
  put_u16(frame, height);
  put_u16(frame, width);
  put_bytes(frame, {1, 1, 0x11, 0});  // one component, no subsampling, table 0
  put_segment(jpeg, 0xC0, frame);
  // One code of one bit in each table: a DC difference of 0, and the end of the block.
  for (const std::uint8_t table : {0x00, 0x10}) {
    std::vector<std::uint8_t> huffman(18, 0);  // the table, 16 counts, one symbol: 0
    huffman[0] = table;
    huffman[1] = 1;
    put_segment(jpeg, 0xC4, huffman);
  }
  put_segment(jpeg, 0xDA, {1, 1, 0x00, 0, 63, 0});
  const std::uint64_t blocks = std::uint64_t{(width + 7u) / 8} * ((height + 7u) / 8);
  const std::uint64_t bits = 2 * blocks;
  jpeg.insert(jpeg.end(), bits / 8, 0);
  if (bits % 8 != 0) jpeg.push_back(static_cast<std::uint8_t>(0xFF >> (bits % 8)));  // 1s pad
  put_bytes(jpeg, {0xFF, 0xD9});
  return jpeg;
}

}  // namespace testing_support::fixtures
