#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <random>

#include "platform/image/decode_first_image.h"
#include "testing/jpeg_fixtures.h"
#include "testing/png_fixtures.h"
#include "testing/temp_dir.h"

namespace platform::image {
namespace {

namespace fixtures = testing_support::fixtures;

using fixtures::encode_jpeg;
using fixtures::JpegColour;
using fixtures::JpegPicture;
using fixtures::write_bytes;

using Rgb = std::array<int, 3>;

// Four flat quadrants, a colour each, as stored samples of the colour space, and the RGB
// each must come back as. Flat areas aligned to whole blocks survive JPEG nearly intact.
struct Quadrants {
  JpegColour colour;
  // Indexed by quadrant, then component: top left, top right, bottom left, bottom right. Colour
  // spaces with fewer than four components leave the rest at zero, and quadrant_picture does not
  // read them.
  std::array<std::array<std::uint8_t, 4>, 4> stored;
  std::array<Rgb, 4> rgb;
};

const Quadrants kRgbQuadrants = {JpegColour::rgb,
                                 {{{200, 30, 40}, {20, 180, 60}, {30, 50, 210}, {128, 128, 128}}},
                                 {{{200, 30, 40}, {20, 180, 60}, {30, 50, 210}, {128, 128, 128}}}};
const Quadrants kGreyQuadrants = {JpegColour::grey,
                                  {{{30}, {90}, {160}, {230}}},
                                  {{{30, 30, 30}, {90, 90, 90}, {160, 160, 160}, {230, 230, 230}}}};
// Inks C, M, Y, K of 0 (none) to 255: red is M + Y, green C + Y, a half-black grey K.
const Quadrants kCmykPlainQuadrants = {
    JpegColour::cmyk_plain,
    {{{0, 255, 255, 0}, {255, 0, 255, 0}, {0, 0, 0, 128}, {0, 0, 0, 0}}},
    {{{255, 0, 0}, {0, 255, 0}, {127, 127, 127}, {255, 255, 255}}}};
// The same inks as in the plain set, each stored as 255 minus its value. The half-black grey has K
// = 127 here and 128 there; both give a key of 127 in cmyk_to_rgb, and (255 * 127 + 127) / 255 =
// 127.
const Quadrants kCmykAdobeQuadrants = {
    JpegColour::cmyk_adobe,
    {{{255, 0, 0, 255}, {0, 255, 0, 255}, {255, 255, 255, 127}, {255, 255, 255, 255}}},
    {{{255, 0, 0}, {0, 255, 0}, {127, 127, 127}, {255, 255, 255}}}};

JpegPicture quadrant_picture(const Quadrants& quadrants, std::uint32_t width, std::uint32_t height,
                             bool progressive) {
  JpegPicture picture;
  picture.width = width;
  picture.height = height;
  picture.colour = quadrants.colour;
  picture.progressive = progressive;
  const int components = fixtures::components_of(quadrants.colour);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      // Bottom adds 2 and right adds 1, the numbering that expect_quadrants undoes with / 2 and %
      // 2.
      const int quadrant = (y >= height / 2 ? 2 : 0) + (x >= width / 2 ? 1 : 0);
      for (int c = 0; c < components; ++c) picture.samples.push_back(quadrants.stored[quadrant][c]);
    }
  }
  return picture;
}

// Each quadrant's centre pixel of the working copy, against its colour.
void expect_quadrants(const RgbImage& image, const Quadrants& quadrants) {
  for (int quadrant = 0; quadrant < 4; ++quadrant) {
    // A quarter of the side, plus half of it for the right or lower quadrants: a width of 64 gives
    // x = 16 and 48. The centres lie far from the borders between colours, where compression and
    // averaging mix neighbours; the tolerance of 3 takes up what JPEG loses in flat areas.
    const int x = image.width / 4 + (quadrant % 2) * image.width / 2;
    const int y = image.height / 4 + (quadrant / 2) * image.height / 2;
    const std::uint8_t* pixel = &image.pixels[(static_cast<std::size_t>(y) * image.width + x) * 3];
    for (int c = 0; c < 3; ++c) {
      EXPECT_NEAR(pixel[c], quadrants.rgb[quadrant][c], 3)
          << "quadrant " << quadrant << " channel " << c;
    }
  }
}

struct JpegCase {
  const char* name;
  // Points at one of the constants above, which outlive the tests.
  const Quadrants* quadrants;
  bool progressive;
};

// GoogleTest finds this by its name and prints the case with it, instead of the raw bytes of the
// struct.
void PrintTo(const JpegCase& kind, std::ostream* out) { *out << kind.name; }

class JpegKindTest : public ::testing::TestWithParam<JpegCase> {};

// A photo of `kind`'s quadrants, `width` x `height`, comes back at its size with a working
// copy of `working_width` x `working_height`, its quadrants in their colours.
void expect_decoded(const JpegCase& kind, int width, int height, int working_width,
                    int working_height) {
  testing_support::TempDir dir;
  write_bytes(dir / "photo.jpg",
              encode_jpeg(quadrant_picture(*kind.quadrants, width, height, kind.progressive)));
  const std::optional<DecodedImage> decoded = decode_first_image(dir / "photo.jpg");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, width);
  EXPECT_EQ(decoded->height, height);
  ASSERT_EQ(decoded->working.width, working_width);
  ASSERT_EQ(decoded->working.height, working_height);
  expect_quadrants(decoded->working, *kind.quadrants);
}

TEST_P(JpegKindTest, DecodesToRgb) { expect_decoded(GetParam(), 64, 32, 64, 32); }

// Large enough to be shrunk by libjpeg's scaling and then by area averaging.
TEST_P(JpegKindTest, ShrinksLargeImagesToTheBound) {
  expect_decoded(GetParam(), 3000, 2000, 1024, 683);
}

INSTANTIATE_TEST_SUITE_P(Kinds, JpegKindTest,
                         ::testing::Values(JpegCase{"baseline", &kRgbQuadrants, false},
                                           JpegCase{"progressive", &kRgbQuadrants, true},
                                           JpegCase{"grey", &kGreyQuadrants, false},
                                           JpegCase{"grey_progressive", &kGreyQuadrants, true},
                                           JpegCase{"cmyk_adobe", &kCmykAdobeQuadrants, false},
                                           JpegCase{"cmyk_plain", &kCmykPlainQuadrants, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Random RGB samples for every pixel of `picture`, from `seed`.
void add_noise(JpegPicture& picture, unsigned seed) {
  std::mt19937 random(seed);
  for (std::uint32_t i = 0; i < picture.width * picture.height * 3; ++i) {
    picture.samples.push_back(static_cast<std::uint8_t>(random()));
  }
}

std::vector<std::uint8_t> noise_jpeg(bool progressive) {
  JpegPicture picture;
  picture.width = 96;
  picture.height = 64;
  picture.progressive = progressive;
  picture.quality = 90;
  add_noise(picture, 5);
  return encode_jpeg(picture);
}

// Where the frame header (SOF0 or SOF2) starts.
std::size_t frame_header(const std::vector<std::uint8_t>& jpeg) {
  // The search starts behind the two bytes of the start-of-image marker. A picture without a frame
  // header would leave the callers nothing to alter, so the test program ends.
  for (std::size_t i = 2; i + 1 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && (jpeg[i + 1] == 0xC0 || jpeg[i + 1] == 0xC2)) return i;
  }
  std::abort();
}

// A progressive file may take many scans, each over the whole file: a thousand are read,
// one more is refused.
TEST(JpegDecode, AThousandScansAreReadAndNoMore) {
  testing_support::TempDir dir;
  for (const int scans : {1000, 1001}) {
    JpegPicture picture;
    picture.width = 16;
    picture.height = 16;
    picture.progressive = true;
    picture.scans = scans;
    add_noise(picture, 7);
    write_bytes(dir / "many-scans.jpg", encode_jpeg(picture));
    EXPECT_EQ(decode_first_image(dir / "many-scans.jpg").has_value(), scans <= 1000) << scans;
  }
}

TEST(JpegDecode, DamagedFilesAreNotDecoded) {
  const std::vector<std::uint8_t> baseline = noise_jpeg(false);
  const std::vector<std::uint8_t> progressive = noise_jpeg(true);
  // Takes the bytes by value, so the original stays whole for the next case.
  const auto cut = [](std::vector<std::uint8_t> bytes, std::size_t size) {
    bytes.resize(size);
    return bytes;
  };
  std::vector<std::uint8_t> early_end = baseline;
  early_end[early_end.size() * 2 / 3] = 0xFF;  // an end-of-image marker inside the scan
  early_end[early_end.size() * 2 / 3 + 1] = 0xD9;
  std::vector<std::uint8_t> huge = baseline;
  const std::size_t sof = frame_header(huge);
  // Behind the marker come a 2-byte length and a 1-byte precision, so the height starts at sof + 5
  // and the width at sof + 7, high byte first: 0xEA60 is 60000. The coded data still describes 96
  // x 64 pixels.
  for (const std::size_t at : {sof + 5, sof + 7}) {  // height and width: 60000 each
    huge[at] = 0xEA;
    huge[at + 1] = 0x60;
  }
  std::vector<std::uint8_t> zero_width = baseline;
  zero_width[sof + 7] = zero_width[sof + 8] = 0;

  // A file cut before its end marker still has all its pixel data, yet is refused: libjpeg warns
  // of a premature end, and that warning is not among those the decoder lets pass.
  const std::vector<std::pair<const char*, std::vector<std::uint8_t>>> cases = {
      {"cut in the middle", cut(baseline, baseline.size() / 2)},
      {"cut before its end marker", cut(baseline, baseline.size() - 2)},
      {"cut after the frame header", cut(baseline, sof + 20)},
      {"progressive, cut in the middle", cut(progressive, progressive.size() / 2)},
      {"end marker inside the data", early_end},
      {"60000 x 60000 pixels", huge},
      {"zero width", zero_width},
  };
  testing_support::TempDir dir;
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    write_bytes(dir / "damaged.jpg", bytes);
    EXPECT_FALSE(decode_first_image(dir / "damaged.jpg"));
  }
  // The undamaged baseline must decode; otherwise the refusals above could come from the picture
  // itself rather than from the damage.
  write_bytes(dir / "whole.jpg", baseline);
  EXPECT_TRUE(decode_first_image(dir / "whole.jpg"));
}

// Markers that cameras and editors write slightly wrong, one file for each warning libjpeg
// gives about them: the pixels are unharmed, and each image is kept.
TEST(JpegDecode, MarkersWrittenSlightlyWrongAreForgiven) {
  const std::vector<std::uint8_t> jpeg =
      encode_jpeg(quadrant_picture(kRgbQuadrants, 64, 48, false));
  ASSERT_TRUE(jpeg.size() > 20 && jpeg[2] == 0xFF && jpeg[3] == 0xE0);  // JFIF first
  const auto with_segment = [&](std::uint8_t marker, std::vector<std::uint8_t> payload) {
    std::vector<std::uint8_t> edited = jpeg;
    std::vector<std::uint8_t> segment = {0xFF, marker, 0, 0};
    segment[2] = static_cast<std::uint8_t>((payload.size() + 2) >> 8);
    segment[3] = static_cast<std::uint8_t>(payload.size() + 2);
    segment.insert(segment.end(), payload.begin(), payload.end());
    edited.insert(edited.begin() + 2, segment.begin(), segment.end());
    return edited;
  };
  // Many cameras leave a few bytes between segments (extraneous data).
  std::vector<std::uint8_t> stray = jpeg;
  const std::size_t sof = frame_header(stray);
  stray.insert(stray.begin() + static_cast<std::ptrdiff_t>(sof), {0x12, 0x34, 0x56});
  // A JFIF version this libjpeg does not know.
  std::vector<std::uint8_t> jfif_major = jpeg;
  jfif_major[11] = 3;
  // In place of the JFIF segment, an Adobe one whose colour transform means nothing: read
  // as YCbCr, which it is.
  std::vector<std::uint8_t> adobe_transform =
      with_segment(0xEE, {'A', 'd', 'o', 'b', 'e', 0, 100, 0, 0, 0, 0, 7});
  const std::size_t jfif_at = 2 + 16;
  adobe_transform.erase(adobe_transform.begin() + jfif_at,
                        adobe_transform.begin() + jfif_at + 2 + (jpeg[4] << 8 | jpeg[5]));
  ASSERT_EQ(adobe_transform[jfif_at], 0xFF);  // the next marker follows
  // An ICC profile segment numbered 0 of 0, which is never read: libjpeg warns of it only
  // to a reader of the profile.
  std::vector<std::uint8_t> icc = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0, 0, 0};
  icc.insert(icc.end(), 16, 0);
  const std::vector<std::uint8_t> bogus_icc = with_segment(0xE2, icc);

  const std::pair<const char*, std::vector<std::uint8_t>> cases[] = {
      {"stray bytes before a marker", stray},
      {"JFIF version 3", jfif_major},
      {"unknown Adobe colour transform", adobe_transform},
      {"bogus ICC segment", bogus_icc},
  };
  testing_support::TempDir dir;
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    write_bytes(dir / "forgiven.jpg", bytes);
    const auto image = decode_first_image(dir / "forgiven.jpg");
    ASSERT_TRUE(image);
    expect_quadrants(image->working, kRgbQuadrants);
  }
}

}  // namespace
}  // namespace platform::image
