#include "platform/image/grey_png_bands.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/handles.h"
#include "platform/image/bilinear_stretch.h"
#include "platform/image/write_grey_png.h"
#include "testing/temp_dir.h"

namespace platform::image {
namespace {

using platform::system::AtomicFile;
using platform::system::open_folder;
using platform::system::OpenFolder;

// The seed comes from the size, so equal sizes give equal masks in each run. About one value in
// four is 255 and the rest 0, which gives the stretch steep edges to blend.
GreyImage random_mask(int width, int height) {
  std::mt19937 random(static_cast<unsigned>(width * 31 + height));
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height);
  for (auto& value : pixels) value = static_cast<std::uint8_t>(random() % 4 == 0 ? 255 : 0);
  return GreyImage{width, height, std::move(pixels)};
}

// The file takes its name on commit, so it is read back after that. A failed encode or commit
// gives an empty string, in which inflated() finds no IEND and so reports a stream that is not
// intact.
std::string encoded(const GreyImage& mask, std::int64_t width, std::int64_t height,
                    unsigned spare_cpus) {
  testing_support::TempDir dir;
  system::SpareCpus spare(spare_cpus, 1);
  const OpenFolder folder = open_folder(dir.path());
  Expected<AtomicFile> file =
      encode_grey_png_stretched(mask, width, height, {&folder, "m.png"}, &spare);
  EXPECT_TRUE(file) << (file ? "" : file.error());
  if (!file || !file->commit()) return {};
  return testing_support::read_file(dir / "m.png");
}

std::uint32_t u32_at(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  // PNG integers have their high byte first: 00 00 01 02 gives 258. Without the cast, a byte from
  // 0x80 up could be sign-extended where char is signed and overwrite the higher bits.
  for (int i = 0; i < 4; ++i) value = value << 8 | static_cast<std::uint8_t>(bytes[at + i]);
  return value;
}

// The filtered rows of a PNG of an 8-bit grey image, each chunk's CRC and the zlib
// stream's Adler-32 checked here rather than by a decoder; the IDAT count beside them.
struct Stream {
  // Each row takes width + 1 bytes: its filter type, then its pixels.
  std::string filtered;
  int idat_chunks = 0;
  bool intact = false;
};
Stream inflated(const std::string& png, std::int64_t width, std::int64_t height) {
  Stream stream;
  std::string zlib_data;
  // The chunks start behind the 8-byte signature. Each has a 4-byte length, a 4-byte type, the
  // data and a 4-byte CRC, hence the 12 bytes beyond `length`.
  std::size_t at = 8;
  bool ended = false;
  while (at + 12 <= png.size() && !ended) {
    const std::uint32_t length = u32_at(png, at);
    const std::string type = png.substr(at + 4, 4);
    const auto* typed = reinterpret_cast<const Bytef*>(png.data() + at + 4);
    // The CRC covers type and data but not the length field, so it runs over length + 4 bytes from
    // the type on.
    if (crc32(0, typed, length + 4) != u32_at(png, at + 8 + length)) return stream;
    if (type == "IDAT") {
      // One zlib stream runs through all IDAT chunks, so their data must be joined before
      // inflating.
      zlib_data += png.substr(at + 8, length);
      ++stream.idat_chunks;
    }
    ended = type == "IEND";
    at += 12 + length;
  }
  stream.filtered.resize(static_cast<std::size_t>((width + 1) * height));
  uLongf size = stream.filtered.size();
  // A stream longer than the buffer fails here for want of room, and a wrong Adler-32 fails as bad
  // data. A shorter one passes but lowers `size`, which is why the size is compared below.
  const int status = uncompress(reinterpret_cast<Bytef*>(stream.filtered.data()), &size,
                                reinterpret_cast<const Bytef*>(zlib_data.data()), zlib_data.size());
  stream.intact = ended && at == png.size() && status == Z_OK && size == stream.filtered.size();
  return stream;
}

// The rows the stretch gives, each behind filter type 0.
std::string stretched_rows(const GreyImage& mask, std::int64_t width, std::int64_t height) {
  BilinearStretch stretch(mask, width, height);
  std::string rows(static_cast<std::size_t>((width + 1) * height), '\0');
  for (std::int64_t y = 0; y < height; ++y) {
    // The + 1 steps over the row's filter byte, which keeps the zero it was filled with.
    stretch.row(y, reinterpret_cast<std::uint8_t*>(rows.data()) + y * (width + 1) + 1);
  }
  return rows;
}

TEST(GreyPngBands, FollowFromTheSizeAlone) {
  EXPECT_EQ(rows_per_band(2048, 2047), 0);    // under 4 MP: one piece
  EXPECT_EQ(rows_per_band(2048, 2048), 256);  // 4 MP: bands of 512 Ki pixels
  // 524288 / 4000 is 131.07, so 132 rows.
  EXPECT_EQ(rows_per_band(4000, 2680), 132);  // rounded up to whole rows
  EXPECT_EQ(rows_per_band(65535, 65535), 9);
  EXPECT_EQ(rows_per_band(1, std::int64_t{1} << 22), std::int64_t{1} << 19);
  EXPECT_EQ(rows_per_band(0, 1 << 23), 0);
}

struct Banding {
  std::int64_t width, height;
  int idat_chunks;  // 0: one piece
};

void PrintTo(const Banding& b, std::ostream* out) { *out << b.width << "x" << b.height; }

class BandedMaskTest : public ::testing::TestWithParam<Banding> {};

// Whatever the helpers, the same bytes, holding exactly the stretched rows in one zlib
// stream; bands at the size limit, at a band's edge and one row past it.
TEST_P(BandedMaskTest, HoldsTheStretchedRowsWhateverTheHelpers) {
  const Banding b = GetParam();
  const GreyImage mask = random_mask(37, 23);
  const std::string alone = encoded(mask, b.width, b.height, 0);
  const Stream stream = inflated(alone, b.width, b.height);
  ASSERT_TRUE(stream.intact);
  EXPECT_EQ(stream.filtered, stretched_rows(mask, b.width, b.height));
  if (b.idat_chunks > 0) {
    // One IDAT chunk a band: 2680 rows in bands of 132 make 20 full bands and one of 40 rows, so
    // 21. For a mask in one piece the split is libspng's own and is left unchecked.
    EXPECT_EQ(stream.idat_chunks, b.idat_chunks);
  }
  EXPECT_EQ(rows_per_band(b.width, b.height) > 0, b.idat_chunks > 0);
  for (const unsigned helpers : {1u, 3u, 16u}) {
    EXPECT_EQ(encoded(mask, b.width, b.height, helpers), alone) << helpers << " helpers";
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, BandedMaskTest,
                         ::testing::Values(Banding{2048, 2047, 0}, Banding{2048, 2048, 8},
                                           Banding{1024, 4096, 8}, Banding{1024, 4097, 9},
                                           Banding{4000, 2680, 21}, Banding{65535, 65, 8}));

// With one helper the window is four bands. One thread is held on a band until the other
// waits, the window full behind it: the calling thread on band 0, or the helper on the
// first it takes (band 1, the calling thread holding band 0 until then). Neither takes a
// band past the window (which would put two bands in one slot), and the bytes are those of
// the calling thread alone.
TEST(GreyPngBands, NoBandIsTakenPastTheWindow) {
  const GreyImage mask = random_mask(37, 23);
  constexpr std::int64_t kWidth = 64, kHeight = 100, kBandRows = 10;
  constexpr std::size_t kWindow = 4;
  const auto encode = [&](unsigned spare_cpus, const BandWatch& watch) {
    testing_support::TempDir dir;
    const platform::UniqueFd fd(::open((dir / "m.png").c_str(), O_WRONLY | O_CREAT, 0600));
    system::SpareCpus spare(spare_cpus, 1);
    EXPECT_TRUE(
        encode_stretched_in_bands(mask, kWidth, kHeight, kBandRows, fd.get(), &spare, watch));
    return testing_support::read_file(dir / "m.png");
  };
  const std::string alone = encode(0, {});
  for (const bool hold_the_helper : {false, true}) {
    SCOPED_TRACE(hold_the_helper ? "the helper held" : "the calling thread held");
    const std::thread::id caller = std::this_thread::get_id();
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t taken = 0;
    bool helper_took = false;
    bool held = false;
    bool waited = false;
    BandWatch watch;
    watch.taken = [&](std::size_t band, std::size_t written) {
      std::unique_lock lock(mutex);
      ++taken;
      if (band >= written + kWindow) {
        // Two bands now share a slot, and the writer would wait for ever.
        std::fprintf(stderr, "band %zu taken with %zu written\n", band, written);
        std::abort();
      }
      const bool by_caller = std::this_thread::get_id() == caller;
      if (hold_the_helper && by_caller && band == 0) {
        changed.wait(lock, [&] { return helper_took; });
      }
      if (!by_caller) helper_took = true;
      if (!held && by_caller != hold_the_helper) {
        held = true;
        changed.notify_all();
        changed.wait(lock, [&] { return waited; });
      }
      changed.notify_all();
    };
    watch.waits = [&] {
      const std::lock_guard lock(mutex);
      if (held) waited = true;
      changed.notify_all();
    };
    EXPECT_EQ(encode(1, watch), alone);
    EXPECT_TRUE(held);
    EXPECT_EQ(taken, static_cast<std::size_t>(kHeight / kBandRows));
  }
}

// A write that fails is reported with the system's reason, helpers or not.
TEST(GreyPngBands, AWriteThatFailsIsReported) {
  testing_support::TempDir dir;
  for (const unsigned helpers : {0u, 4u}) {
    for (const rlim_t limit : {rlim_t{0}, rlim_t{33}, rlim_t{100000}}) {
      SCOPED_TRACE(std::to_string(helpers) + " helpers, " + std::to_string(limit) + " bytes");
      // The limit is set in a child because it holds for a whole process and would also stop the
      // test's own writes. The helpers are created after the fork, as threads do not carry over
      // into a child.
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        // By default this signal ends the process; ignored, it lets the write fail with EFBIG. A
        // limit of 0 stops the first byte, and 33 is exactly the signature and the IHDR chunk (8 +
        // 25).
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit file_size{limit, limit};
        if (::setrlimit(RLIMIT_FSIZE, &file_size) != 0) ::_exit(3);
        system::SpareCpus spare(helpers, 1);
        const OpenFolder folder = open_folder(dir.path());
        const auto file = encode_grey_png_stretched(random_mask(512, 512), 2048, 2048,
                                                    {&folder, "m.png"}, &spare);
        ::_exit(!file && file.error() == std::strerror(EFBIG) ? 0 : 1);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
  }
  // None of the six failed encodings may leave a file behind, not even a temporary one.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
}  // namespace platform::image
