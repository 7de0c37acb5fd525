#include "platform/image/mask_deflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "platform/image/bilinear_stretch.h"
#include "platform/pixels.h"
#include "testing/vector_paths.h"

namespace platform::image {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Every test on each path of the search for the end of a run.
using MaskDeflateOnEveryPath = testing_support::OnEveryPath;
PELMORA_ON_EVERY_PATH(MaskDeflateOnEveryPath, kMaskDeflatePaths);

// `data` through one deflater, added in pieces of `piece` bytes (all at once when 0).
Bytes deflated(const Bytes& data, std::size_t piece = 0, bool final = true) {
  Bytes out;
  MaskDeflater deflater(out);
  if (piece == 0) piece = std::max<std::size_t>(1, data.size());
  for (std::size_t at = 0; at < data.size(); at += piece) {
    deflater.add(data.data() + at, std::min(piece, data.size() - at));
  }
  deflater.finish(final);
  EXPECT_EQ(deflater.adler(), adler32(1, data.data(), static_cast<uInt>(data.size())));
  return out;
}

// What zlib inflates raw deflate data to; empty with `complete` false when it finds the
// stream broken, unfinished or followed by anything.
struct Inflated {
  Bytes data;
  bool complete = false;
};
Inflated inflated(const Bytes& stream, std::size_t expected_size) {
  Inflated result;
  result.data.resize(expected_size + 1);
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return result;
  z.next_in = const_cast<Bytef*>(stream.data());
  z.avail_in = static_cast<uInt>(stream.size());
  z.next_out = result.data.data();
  z.avail_out = static_cast<uInt>(result.data.size());
  const int status = inflate(&z, Z_FINISH);
  result.complete = status == Z_STREAM_END && z.avail_in == 0;
  result.data.resize(z.total_out);
  inflateEnd(&z);
  return result;
}

// zlib's level 1 with run-length matches only: what masks were written with before.
std::size_t zlib_size(const Bytes& data) {
  z_stream z{};
  deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_RLE);
  Bytes out(deflateBound(&z, data.size()));
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  const std::size_t size = z.total_out;
  deflateEnd(&z);
  return size;
}

// The filtered rows of a mask stretched as the encoder stretches it: filter byte 0, row.
Bytes filtered_rows(const GreyImage& mask, int width, int height) {
  BilinearStretch stretch(mask, width, height);
  const auto row_bytes = static_cast<std::size_t>(width) + 1;
  Bytes rows(row_bytes * static_cast<std::size_t>(height), 0);
  for (int y = 0; y < height; ++y) stretch.row(y, rows.data() + y * row_bytes + 1);
  return rows;
}

// A soft disc, like a segmenter's map of one person, 0 outside and 255 inside with a ramp
// of `edge` pixels.
GreyImage soft_disc(int size, double edge) {
  GreyImage mask{size, size, Bytes(static_cast<std::size_t>(size) * size)};
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      const double distance = std::hypot(x - size * 0.5, y - size * 0.6) - size * 0.3;
      mask.pixels[static_cast<std::size_t>(y) * size + x] =
          static_cast<std::uint8_t>(std::lround(std::clamp(0.5 - distance / edge, 0.0, 1.0) * 255));
    }
  }
  return mask;
}

Bytes random_bytes(std::size_t size, unsigned seed, int values) {
  std::mt19937 random(seed);
  Bytes bytes(size);
  for (auto& byte : bytes)
    byte = static_cast<std::uint8_t>(random() % values * (255 / (values - 1)));
  return bytes;
}

struct Case {
  std::string name;
  Bytes data;
};

std::vector<Case> cases() {
  std::vector<Case> all;
  all.push_back({"nothing", {}});
  all.push_back({"one byte", {7}});
  all.push_back({"two alike", {255, 255}});
  for (const std::size_t run : {3, 4, 257, 258, 259, 260, 261, 516, 517, 518, 519, 100000}) {
    Bytes bytes(run + 2, 0);
    bytes.front() = 1;
    bytes.back() = 1;
    all.push_back({"a run of " + std::to_string(run), bytes});
  }
  Bytes runs;  // runs of every length from 1 to 300, values alternating
  for (std::size_t run = 1; run <= 300; ++run) runs.insert(runs.end(), run, run % 2 ? 0 : 255);
  all.push_back({"runs of 1 to 300", runs});
  all.push_back({"zeros across blocks", Bytes(MaskDeflater::kBlockSymbols * 258 * 2 + 5, 0)});
  all.push_back(
      {"noise of every value", random_bytes(3 * MaskDeflater::kBlockSymbols + 7, 1, 256)});
  all.push_back({"noise of 0 and 255", random_bytes(200000, 2, 2)});
  all.push_back({"noise of four levels", random_bytes(200000, 3, 4)});
  all.push_back({"soft disc, 640 x 480", filtered_rows(soft_disc(256, 6), 640, 480)});
  all.push_back({"hard disc, 1000 x 1000", filtered_rows(soft_disc(256, 0.5), 1000, 1000)});
  all.push_back({"empty mask, 500 x 300", filtered_rows(GreyImage{4, 4, Bytes(16, 0)}, 500, 300)});
  return all;
}

// zlib inflates the stream to exactly the bytes, however they are handed over.
TEST_P(MaskDeflateOnEveryPath, ZlibInflatesExactlyTheBytes) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const Bytes stream = deflated(c.data);
    const Inflated back = inflated(stream, c.data.size());
    EXPECT_TRUE(back.complete);
    EXPECT_TRUE(back.data == c.data);
    for (const std::size_t piece : {1, 2, 3, 257, 641}) {
      EXPECT_EQ(deflated(c.data, piece), stream) << "in pieces of " << piece;
    }
  }
}

// Masks come out no more than a few percent larger than zlib's run-length matching made
// them, and noise no more than a block header's worth; small streams fall back on the
// fixed code.
TEST_P(MaskDeflateOnEveryPath, FilesStayNearZlibsRunLengthSize) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const std::size_t ours = deflated(c.data).size();
    const std::size_t zlib = zlib_size(c.data);
    EXPECT_LE(ours, zlib + zlib / 20 + 8) << zlib;
  }
}

// Streams ended open join into one: what a mask encoded in bands relies on.
TEST_P(MaskDeflateOnEveryPath, OpenEndedStreamsJoinIntoOne) {
  const Bytes rows = filtered_rows(soft_disc(200, 4), 333, 301);
  for (const std::size_t cut :
       {std::size_t{0}, std::size_t{1}, std::size_t{334}, rows.size() / 2, rows.size() - 1}) {
    SCOPED_TRACE(cut);
    const Bytes first(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(cut));
    const Bytes second(rows.begin() + static_cast<std::ptrdiff_t>(cut), rows.end());
    Bytes stream = deflated(first, 0, false);
    const Bytes rest = deflated(second);
    stream.insert(stream.end(), rest.begin(), rest.end());
    const Inflated back = inflated(stream, rows.size());
    EXPECT_TRUE(back.complete);
    EXPECT_TRUE(back.data == rows);
  }
}

// A deflater started again writes the same stream as a new one, after what `out` held.
TEST_P(MaskDeflateOnEveryPath, ARestartBeginsAFreshStream) {
  const Bytes rows = filtered_rows(soft_disc(64, 3), 300, 200);
  const Bytes alone = deflated(rows);
  Bytes first;
  MaskDeflater deflater(first);
  const Bytes noise = random_bytes(50000, 4, 256);
  deflater.add(noise.data(), noise.size());
  deflater.finish(true);
  Bytes second = {1, 2, 3};
  deflater.restart(second);
  deflater.add(rows.data(), rows.size());
  deflater.finish(true);
  EXPECT_EQ(deflater.adler(), adler32(1, rows.data(), static_cast<uInt>(rows.size())));
  EXPECT_EQ(Bytes(second.begin(), second.begin() + 3), (Bytes{1, 2, 3}));
  EXPECT_EQ(Bytes(second.begin() + 3, second.end()), alone);
}

}  // namespace
}  // namespace platform::image
