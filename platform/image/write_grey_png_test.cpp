/*
 * Encodes masks into temporary folders, reads the PNGs back and compares them with a
 * double-precision reference, hand-worked values or the mask itself. Two tests also drive
 * BilinearStretch directly, to check its shortcut for equal sizes and to hold the vector paths to
 * the plain loop's bytes. The rest cover refusals, the system's error messages and what the folder
 * holds before and after a commit. Random masks are seeded from their size, so a failing case
 * repeats.
 */
#include "platform/image/write_grey_png.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>
#include <utility>

#include "platform/image/bilinear_stretch.h"
#include "testing/png_file.h"
#include "testing/temp_dir.h"
#include "testing/vector_paths.h"

namespace platform::image {
namespace {

using platform::system::AtomicFile;
using platform::system::open_folder;
using platform::system::OpenFolder;

// The mask encoded and named at once, as a batch of one image does, into the folder of
// `path` opened first.
Expected<Done> write_grey_png_stretched(const GreyImage& mask, std::int64_t width,
                                        std::int64_t height, const std::string& path) {
  // The entry below holds a pointer to this folder, so it has to stay alive until commit has
  // returned. A failed open is not checked here: the reason has to come out of the encoder or the
  // commit, which the missing-folder case relies on.
  const OpenFolder folder = open_folder(std::filesystem::path(path).parent_path());
  Expected<AtomicFile> file = encode_grey_png_stretched(
      mask, width, height, {&folder, std::filesystem::path(path).filename()});
  if (!file) return file.failure();
  return file->commit();
}

GreyImage grey(int width, int height, std::vector<std::uint8_t> pixels) {
  return GreyImage{width, height, std::move(pixels)};
}

GreyImage random_mask(int width, int height) {
  // The same size gives the same mask on each run; the narrowing cast further down keeps the low
  // byte of each draw.
  std::mt19937 random(static_cast<unsigned>(width * 31 + height));
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height);
  for (auto& value : pixels) value = static_cast<std::uint8_t>(random());
  return grey(width, height, std::move(pixels));
}

// Bilinear from the definition, in doubles: centres at half pixels, clamped at the edges.
std::vector<std::uint8_t> reference_stretch(const GreyImage& mask, int width, int height) {
  // Returns the weight of `far`, leaving 1 minus it for `near`. For 2 source pixels stretched to
  // 4, index 0 lands at -0.25 and is clamped to 0, and index 1 lands at 0.25 between pixels 0 and
  // 1. Index 3 lands at 1.25, is clamped to 1, and there near and far are the same pixel with
  // weight 0.
  const auto sample_at = [](int index, int output, int source, int& near, int& far) {
    double position = (index + 0.5) * source / output - 0.5;
    position = std::clamp(position, 0.0, source - 1.0);
    near = static_cast<int>(std::floor(position));
    far = std::min(near + 1, source - 1);
    return position - near;
  };
  std::vector<std::uint8_t> out;
  for (int y = 0; y < height; ++y) {
    int top = 0, bottom = 0;
    const double fy = sample_at(y, height, mask.height, top, bottom);
    for (int x = 0; x < width; ++x) {
      int left = 0, right = 0;
      const double fx = sample_at(x, width, mask.width, left, right);
      const auto at = [&](int column, int row) { return mask.pixels[row * mask.width + column]; };
      const double upper = at(left, top) * (1 - fx) + at(right, top) * fx;
      const double lower = at(left, bottom) * (1 - fx) + at(right, bottom) * fx;
      // Rounding happens once, after both axes are blended in doubles, so no error from an
      // intermediate row enters the reference.
      out.push_back(static_cast<std::uint8_t>(std::lround(upper * (1 - fy) + lower * fy)));
    }
  }
  return out;
}

// Uses EXPECT because ASSERT needs a function returning void. After a failure it hands back a
// default PngFile, so the caller's own comparisons fail instead of an empty optional being read.
// The PNG is in memory before the temporary folder goes out of scope.
testing_support::PngFile written_png(const GreyImage& mask, int width, int height) {
  testing_support::TempDir dir;
  const Expected<Done> written = write_grey_png_stretched(mask, width, height, dir / "mask.png");
  EXPECT_TRUE(written) << (written ? "" : written.error());
  std::optional<testing_support::PngFile> png = testing_support::read_png(dir / "mask.png");
  EXPECT_TRUE(png);
  return png.value_or(testing_support::PngFile{});
}

struct Stretch {
  int mask_width, mask_height, width, height;
};

// GoogleTest finds this by argument-dependent lookup and uses it to name the sizes in its
// messages, instead of dumping the struct's bytes.
void PrintTo(const Stretch& s, std::ostream* out) {
  *out << s.mask_width << "x" << s.mask_height << " to " << s.width << "x" << s.height;
}

class StretchTest : public ::testing::TestWithParam<Stretch> {};

TEST_P(StretchTest, WritesAGreyPngOfExactlyTheSizeAsked) {
  const Stretch s = GetParam();
  const GreyImage mask = random_mask(s.mask_width, s.mask_height);
  const testing_support::PngFile png = written_png(mask, s.width, s.height);
  EXPECT_EQ(png.width, static_cast<std::uint32_t>(s.width));
  EXPECT_EQ(png.height, static_cast<std::uint32_t>(s.height));
  // Colour type 0 is PNG's plain grey, with no palette or alpha, so each pixel is one byte at
  // depth 8.
  EXPECT_EQ(png.color_type, 0);
  EXPECT_EQ(png.bit_depth, 8);
  const std::vector<std::uint8_t> expected = reference_stretch(mask, s.width, s.height);
  // Has to stop the test on a mismatch, as the loop below indexes both vectors by the expected
  // length.
  ASSERT_EQ(png.pixels.size(), expected.size());
  // Keeping just the largest difference gives one failure instead of one per pixel, of which the
  // largest case has over ten million. The subtraction is done in int, so it cannot wrap.
  int worst = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    worst = std::max(worst, std::abs(png.pixels[i] - expected[i]));
  }
  EXPECT_LE(worst, 1);  // weights of 1/256 against exact ones
}

// Covers a single-pixel mask, where both neighbours coincide, stretches along one axis, an
// unchanged size and shrinking. Halving 300 x 200 puts each output centre midway between two
// source pixels, so both weights are one half.
INSTANTIATE_TEST_SUITE_P(Sizes, StretchTest,
                         ::testing::Values(Stretch{1, 1, 7, 3}, Stretch{256, 256, 1000, 333},
                                           Stretch{3, 5, 1, 1}, Stretch{7, 5, 23, 17},
                                           Stretch{2, 1, 6001, 1}, Stretch{1, 2, 1, 4001},
                                           Stretch{640, 427, 4000, 2670}, Stretch{9, 9, 9, 9},
                                           Stretch{300, 200, 150, 100},
                                           // Rows as wide as a mask may be.
                                           Stretch{5, 3, 65535, 3}));

TEST(WriteGreyPng, InterpolatesBetweenPixelCentres) {
  // Output centres fall at -1/4, 1/4, 3/4 and 5/4 of the two source pixels.
  EXPECT_EQ(written_png(grey(2, 1, {0, 255}), 4, 1).pixels,
            (std::vector<std::uint8_t>{0, 64, 191, 255}));
  EXPECT_EQ(written_png(grey(1, 2, {0, 255}), 1, 4).pixels,
            (std::vector<std::uint8_t>{0, 64, 191, 255}));
  // Both axes blend here. Output pixel (1, 1) has weight 1/4 each way: the upper row gives 63.75,
  // the lower 191.25, and 63.75 * 3/4 + 191.25 * 1/4 = 95.625, written as 96.
  EXPECT_EQ(written_png(grey(2, 2, {0, 255, 255, 0}), 4, 4).pixels,
            (std::vector<std::uint8_t>{0, 64, 191, 255,   //
                                       64, 96, 159, 191,  //
                                       191, 159, 96, 64,  //
                                       255, 191, 64, 0}));
}

// A mask of the file's own size is written as it is, in one piece and in bands alike, and
// the stretch hands over the same rows as its own.
TEST(WriteGreyPng, AMaskOfTheFilesSizeIsWrittenAsItIs) {
  for (const auto& [width, height] :
       {std::pair{1, 1}, {9, 9}, {640, 480}, {1, 3000}, {2048, 2049}}) {
    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
    const GreyImage mask = random_mask(width, height);
    EXPECT_TRUE(written_png(mask, width, height).pixels == mask.pixels);
    BilinearStretch stretch(mask, width, height);
    std::vector<std::uint8_t> row(static_cast<std::size_t>(width));
    for (const int y : {0, height / 2, height - 1}) {
      const std::uint8_t* const own = mask.pixels.data() + static_cast<std::size_t>(y) * width;
      // Compares addresses, not bytes: at equal sizes row_or_source points into the mask's own
      // pixels and leaves the buffer alone, so the mask must outlive the pointer. row() below has
      // to fill the buffer even then.
      EXPECT_EQ(stretch.row_or_source(y, row.data()), own);
      stretch.row(y, row.data());
      EXPECT_TRUE(std::equal(row.begin(), row.end(), own));
    }
  }
}

using BlendOnEveryPath = testing_support::OnEveryPath;
PELMORA_ON_EVERY_PATH(BlendOnEveryPath, kBlendPaths);

// Each path of the blend gives the bytes of the plain loop, at widths around every vector
// size and with weights from 0 to 1.
TEST_P(BlendOnEveryPath, StretchesAsThePlainLoopDoes) {
  // Widths such as 15, 33 and 16 * 3 + 5 are no multiple of 16, so they leave pixels over after
  // whole groups of sixteen. 256 to 257 barely stretches, and 256 to 183 shrinks.
  for (const auto& [mask_width, width] : {std::pair{3, 1},
                                          {7, 15},
                                          {5, 33},
                                          {40, 71},
                                          {256, 4001},
                                          {16, 16 * 3 + 5},
                                          {17, 32},
                                          {256, 640},
                                          {256, 257},
                                          {256, 275},
                                          {256, 183},
                                          {31, 47}}) {
    SCOPED_TRACE(std::to_string(mask_width) + " to " + std::to_string(width));
    const GreyImage mask = random_mask(mask_width, 9);
    // 61 rows from 9 spread the vertical weights: row 30 falls exactly on source row 4 (30.5 * 9 /
    // 61 - 0.5), while the first and last rows are clamped to the edges.
    const int height = 61;
    std::vector<std::uint8_t> plain(static_cast<std::size_t>(width) * height);
    std::vector<std::uint8_t> on_path(plain.size());
    {
      // The cap lasts for this block alone, so the stretch built after it runs on the path under
      // test. Construction and rows share the block, so both happen under the cap.
      const system::PathCap plain_only(system::VectorPath::portable);
      BilinearStretch stretch(mask, width, height);
      for (int y = 0; y < height; ++y) stretch.row(y, plain.data() + y * width);
    }
    BilinearStretch stretch(mask, width, height);
    for (int y = 0; y < height; ++y) stretch.row(y, on_path.data() + y * width);
    EXPECT_TRUE(on_path == plain);
  }
}

// Blending equal values must return that value, which needs weights that sum to exactly one: a sum
// of 255/256 would turn 255 into 254. The values next to 0 and 255 would show a rounding bias.
TEST(WriteGreyPng, FlatMasksStayFlat) {
  for (const std::uint8_t value : {0, 1, 128, 254, 255}) {
    const testing_support::PngFile png =
        written_png(grey(3, 2, std::vector<std::uint8_t>(6, value)), 601, 397);
    EXPECT_TRUE(std::all_of(png.pixels.begin(), png.pixels.end(), [&](std::uint8_t pixel) {
      return pixel == value;
    })) << int{value};
  }
}

TEST(WriteGreyPng, RefusesWhatCannotBeAMask) {
  testing_support::TempDir dir;
  const GreyImage good = grey(2, 2, {1, 2, 3, 4});
  const GreyImage short_of_pixels = grey(2, 2, {1, 2, 3});
  const GreyImage empty = grey(0, 0, {});
  EXPECT_FALSE(write_grey_png_stretched(short_of_pixels, 4, 4, dir / "a.png"));
  EXPECT_FALSE(write_grey_png_stretched(empty, 4, 4, dir / "b.png"));
  EXPECT_FALSE(write_grey_png_stretched(good, 0, 4, dir / "c.png"));
  EXPECT_FALSE(write_grey_png_stretched(good, 4, -1, dir / "d.png"));
  // 2^32 would become 0 if narrowed to 32 bits; kept in 64 bits, it is the upper limit on the
  // sides that has to refuse it.
  EXPECT_FALSE(write_grey_png_stretched(good, std::int64_t{1} << 32, 1, dir / "e.png"));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(WriteGreyPng, ReportsTheSystemsReasonAndLeavesNothing) {
  testing_support::TempDir dir;
  // A folder holds the name the mask is to take, and a file cannot replace a folder, hence EISDIR
  // below.
  std::filesystem::create_directory(dir / "taken.png");
  const GreyImage mask = grey(1, 1, {9});

  const Expected<Done> missing = write_grey_png_stretched(mask, 5, 5, dir / "missing/mask.png");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::system_category().message(ENOENT));

  const Expected<Done> onto_folder = write_grey_png_stretched(mask, 5, 5, dir / "taken.png");
  ASSERT_FALSE(onto_folder);
  EXPECT_EQ(onto_folder.error(), std::system_category().message(EISDIR));

  EXPECT_TRUE(std::filesystem::is_directory(dir / "taken.png"));
  // Besides the untouched folder, this shows that the failed write left no temporary file next to
  // it.
  EXPECT_EQ(testing_support::folder_names(dir.path()), std::vector<std::string>{"taken.png"});
}

TEST(WriteGreyPng, AnEncodedMaskTakesItsNameOnlyWhenCommitted) {
  testing_support::TempDir dir;
  const OpenFolder folder = open_folder(dir.path());
  {
    Expected<AtomicFile> dropped =
        encode_grey_png_stretched(grey(1, 1, {7}), 3, 2, {&folder, "a.png"});
    ASSERT_TRUE(dropped);
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

  Expected<AtomicFile> kept = encode_grey_png_stretched(grey(1, 1, {7}), 3, 2, {&folder, "a.png"});
  ASSERT_TRUE(kept);
  // The file is complete and still open here, yet the listing is empty, so it does not show under
  // a temporary name either.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  ASSERT_TRUE(kept->commit());
  const auto png = testing_support::read_png(dir / "a.png");
  ASSERT_TRUE(png);
  EXPECT_EQ(png->pixels, std::vector<std::uint8_t>(6, 7));
}

TEST(WriteGreyPng, ReplacesAnExistingFile) {
  testing_support::TempDir dir;
  // The older content is not a PNG, so reading one back below proves that it was replaced.
  testing_support::write_file(dir / "mask.png", "an older file");
  ASSERT_TRUE(write_grey_png_stretched(grey(1, 1, {200}), 3, 2, dir / "mask.png"));
  const auto png = testing_support::read_png(dir / "mask.png");
  ASSERT_TRUE(png);
  EXPECT_EQ(png->pixels, std::vector<std::uint8_t>(6, 200));
}

}  // namespace
}  // namespace platform::image
