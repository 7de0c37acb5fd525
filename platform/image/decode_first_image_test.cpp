/*
 * Writes small or flat image files to a temporary folder, decodes them by path and checks whether
 * an image comes back, and with which size and pixels. Expected values come from the bytes that
 * were encoded or, for the bundled photo, from a second decode at full size. The test for scarce
 * memory does its decoding in a forked child, since the limit it sets would otherwise bind the
 * tests after it.
 */
#include "platform/image/decode_first_image.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "testing/address_space.h"
#include "testing/flat_image_fixtures.h"
#include "testing/jpeg_fixtures.h"
#include "testing/photos.h"
#include "testing/png_fixtures.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace platform::image {
namespace {

namespace fixtures = testing_support::fixtures;

using fixtures::write_bytes;

// Two RGB pixels; PNG is lossless, so the same six bytes must come back.
std::vector<std::uint8_t> small_png() {
  return fixtures::encode_png(fixtures::rgb8_picture(2, 1, {10, 20, 30, 40, 50, 60}));
}

std::vector<std::uint8_t> small_jpeg() {
  fixtures::JpegPicture picture;
  picture.width = 8;
  picture.height = 8;
  // 192 is 8 x 8 x 3. A single value throughout leaves JPEG almost nothing to lose, so a narrow
  // tolerance will do.
  picture.samples.assign(std::size_t{192}, 77);  // 8 x 8 RGB
  return fixtures::encode_jpeg(picture);
}

TEST(DecodeFirstImage, ChoosesTheDecoderByContentNotByName) {
  testing_support::TempDir dir;
  // Two names contradict their content and the third has no extension, so a choice made by name
  // would fail here.
  write_bytes(dir / "really_a_png.jpg", small_png());
  write_bytes(dir / "really_a_jpeg.png", small_jpeg());
  write_bytes(dir / "no_extension", small_png());

  const auto png = decode_first_image(dir / "really_a_png.jpg");
  ASSERT_TRUE(png);
  EXPECT_EQ(png->working.pixels, (std::vector<std::uint8_t>{10, 20, 30, 40, 50, 60}));
  const auto jpeg = decode_first_image(dir / "really_a_jpeg.png");
  ASSERT_TRUE(jpeg);
  EXPECT_NEAR(jpeg->working.pixels[0], 77, 2);
  EXPECT_TRUE(decode_first_image(dir / "no_extension"));
}

TEST(DecodeFirstImage, FollowsLinksToImages) {
  testing_support::TempDir dir;
  write_bytes(dir / "image.png", small_png());
  std::filesystem::create_symlink(dir / "image.png", dir / "link.png");
  EXPECT_TRUE(decode_first_image(dir / "link.png"));
}

// None of these hold an image; none may hang, crash or say anything.
TEST(DecodeFirstImage, RefusesWhatIsNoImageFile) {
  testing_support::TempDir dir;
  write_bytes(dir / "empty.png", {});
  testing_support::write_file(dir / "text.png", "just some words, long enough to be read\n");
  // Just the eight bytes that open a PNG: the right start alone must not count as an image.
  write_bytes(dir / "signature_only.png", {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'});
  write_bytes(dir / "jpeg_start_only.jpg", {0xFF, 0xD8, 0xFF});
  std::filesystem::create_directory(dir / "folder.png");
  // Nothing ever writes to this pipe, so a plain blocking open for reading would wait forever.
  ASSERT_EQ(::mkfifo((dir / "fifo.png").c_str(), 0600), 0);
  std::filesystem::create_symlink(dir / "gone.png", dir / "dangling.png");
  for (const char* name : {"empty.png", "text.png", "signature_only.png", "jpeg_start_only.jpg",
                           "folder.png", "fifo.png", "dangling.png", "missing.png"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(decode_first_image(dir / name));
  }
  EXPECT_FALSE(decode_first_image("/dev/null"));
}

// Complete, valid files beyond the limits are refused from their header, and the same
// files within the limits decode, so that it is the limits that refuse them.
TEST(DecodeFirstImage, RefusesValidImagesBeyondTheLimits) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool within;
  };
  // The cases sit on both sides of each bound. 16384 x 16384 is 268435456 pixels, exactly 2^28,
  // and one more row is too much. 65500 is the longest side libjpeg takes, so the JPEG has to
  // break the area bound instead: 65500 x 4099 is 268484500, while 4098 rows would still fit.
  const Case cases[] = {
      {"PNG 65535 x 2", fixtures::flat_png(65535, 2), true},
      {"PNG 1 x 65535", fixtures::flat_png(1, 65535), true},
      {"PNG 65536 x 1", fixtures::flat_png(65536, 1), false},
      {"PNG 1 x 65536", fixtures::flat_png(1, 65536), false},
      {"PNG 70000 x 1", fixtures::flat_png(70000, 1), false},
      {"PNG 1 x 70000", fixtures::flat_png(1, 70000), false},
      {"PNG 4096 x 4096", fixtures::flat_png(4096, 4096), true},
      {"PNG 4097 x 4099, interlaced", fixtures::flat_png(4097, 4099, true), true},
      {"PNG 16384 x 16384, exactly 2^28 pixels", fixtures::flat_png(16384, 16384), true},
      {"PNG 16384 x 16385, one row past 2^28 pixels", fixtures::flat_png(16384, 16385), false},
      {"PNG 16385 x 16385, 2^28 pixels and more", fixtures::flat_png(16385, 16385), false},
      {"JPEG 65500 x 16", fixtures::flat_jpeg(65500, 16), true},
      {"JPEG 65500 x 4099, 2^28 pixels and more", fixtures::flat_jpeg(65500, 4099), false},
  };
  testing_support::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(dir / "image", c.bytes);
    const auto decoded = decode_first_image(dir / "image");
    EXPECT_EQ(decoded.has_value(), c.within);
    if (decoded) {
      // The first letter of the case's name tells the format: flat PNGs are expected to be black,
      // flat JPEGs middle grey.
      EXPECT_NEAR(decoded->working.pixels.front(), c.name[0] == 'P' ? 0 : 128, 1);
    }
  }
}

// An interlaced image keeps sums for its whole working copy, 8 MB for 1024 x 1024 grey.
// When they cannot be had, the image is passed over; a small one still decodes.
TEST(DecodeFirstImage, PassesOverAnImageThatDoesNotFitInTheMemoryLeft) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "The sanitizers reserve more address space than any limit allows";
#else
  testing_support::TempDir dir;
  // Halved on both sides this gives a 1024 x 1024 working copy, whose sums need the full 8 MB.
  write_bytes(dir / "large.png", fixtures::flat_png(2048, 2048, true));
  write_bytes(dir / "small.png", small_png());
  // Lowering the hard limit cannot be undone by an ordinary process, so a child takes it. The
  // child leaves by _exit, which skips the destructors and exit handlers it shares with the
  // parent, such as the one of `dir`.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Large blocks then come from fresh mappings, never from the heap's free space.
    ::mallopt(M_MMAP_THRESHOLD, 1 << 16);
    // 6 MB above what is mapped already: less than the 8 MB of sums, but ample for the two-pixel
    // image.
    const rlim_t limit = testing_support::address_space_bytes() + (std::uint64_t{6} << 20);
    const rlimit address_space{limit, limit};
    // The exit code tells what happened: 3 when the limit could not be set, 2 when an exception
    // escaped, 1 when either image had the wrong outcome, 0 when both were right.
    if (::setrlimit(RLIMIT_AS, &address_space) != 0) ::_exit(3);
    try {
      const bool large = decode_first_image(dir / "large.png").has_value();
      // Decoded after the large one, so it also shows that the failed attempt leaves enough memory
      // to go on.
      const bool small = decode_first_image(dir / "small.png").has_value();
      ::_exit(!large && small ? 0 : 1);
    } catch (...) {
      ::_exit(2);  // what the command would die of
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Without the limit the same file decodes, so it was the memory that made the child pass it
  // over.
  EXPECT_TRUE(decode_first_image(dir / "large.png"));
#endif
}

TEST(DecodeFirstImage, KeepsTheAspectAndTheLongSideBound) {
  struct Case {
    std::uint32_t width, height;
    int bound;
    int working_width, working_height;
  };
  // The short side is scaled and rounded: 100 x 30 to 7 gives 2.1, so 2, and 1025 x 3 to 1024
  // gives 2.997, so 3. For 3000 x 1 the result would be 0.34, but a side never falls below 1. 640
  // x 480 is under its bound and is not enlarged.
  const Case cases[] = {
      {2000, 1000, 1024, 1024, 512}, {1000, 2000, 1024, 512, 1024}, {1024, 1024, 1024, 1024, 1024},
      {1025, 3, 1024, 1024, 3},      {3000, 1, 1024, 1024, 1},      {100, 30, 7, 7, 2},
      {640, 480, 1024, 640, 480},
  };
  // A fixed seed gives the same pictures on every run.
  std::mt19937 random(3);
  testing_support::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << " to " << c.bound);
    std::vector<std::uint8_t> rgb(std::size_t{c.width} * c.height * 3);
    double sum = 0;
    // Stores each sample, 0 to 199, and adds the stored value to the sum in one go.
    for (auto& value : rgb) sum += value = static_cast<std::uint8_t>(random() % 200);
    write_bytes(dir / "image.png",
                fixtures::encode_png(fixtures::rgb8_picture(c.width, c.height, rgb)));

    const auto decoded = decode_first_image(dir / "image.png", c.bound);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, c.width);
    EXPECT_EQ(decoded->height, c.height);
    ASSERT_EQ(decoded->working.width, c.working_width);
    ASSERT_EQ(decoded->working.height, c.working_height);
    ASSERT_EQ(decoded->working.pixels.size(), std::size_t{3} * c.working_width * c.working_height);
    double working_sum = 0;
    for (const std::uint8_t value : decoded->working.pixels) working_sum += value;
    // Averaging keeps the mean, up to the rounding of each pixel.
    EXPECT_NEAR(working_sum / decoded->working.pixels.size(), sum / rgb.size(), 0.5);
    // An equal width means that nothing was shrunk, as for 1024 x 1024 and 640 x 480, so every
    // byte must survive.
    if (c.working_width == static_cast<int>(c.width)) {
      EXPECT_EQ(decoded->working.pixels, rgb);
    }
  }
}

TEST(DecodeFirstImage, ShrinksAPhotoToItsMeansPerArea) {
  // The bundled astronaut is 512 x 512: a bound of 128 averages 4 x 4 blocks exactly.
  const std::string photo = testing_support::sample_photo("astronaut.png");
  // The default bound of 1024 exceeds 512, so this decode holds the photo's own pixels to average
  // by hand.
  const auto full = decode_first_image(photo);
  const auto small = decode_first_image(photo, 128);
  ASSERT_TRUE(full && small);
  ASSERT_EQ(full->working.width, 512);
  ASSERT_EQ(small->working.width, 128);
  ASSERT_EQ(small->working.height, 128);
  // Two opposite corners and a point between them, to catch blocks that are shifted or cut off at
  // an edge.
  for (const auto& [x, y] : {std::pair{0, 0}, std::pair{77, 31}, std::pair{127, 127}}) {
    for (int c = 0; c < 3; ++c) {
      int sum = 0;
      for (int j = 0; j < 4; ++j) {
        for (int i = 0; i < 4; ++i) {
          // Pixel (77, 31) of the small copy covers columns 308 to 311 and rows 124 to 127 of the
          // full one.
          sum += full->working.pixels[((4 * y + j) * 512 + 4 * x + i) * 3 + c];
        }
      }
      // Adding half the divisor rounds to nearest with halves going up: a sum of 40 is a mean of
      // 2.5 and gives 3.
      EXPECT_EQ(small->working.pixels[(y * 128 + x) * 3 + c], (sum + 8) / 16);
    }
  }
}

}  // namespace
}  // namespace platform::image
