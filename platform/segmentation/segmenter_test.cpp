// The two quality levels end to end on real photos (the skimage samples of Debian's
// python3-skimage), on small and odd sizes, and the steps of the accurate level: the mirrored pass
// and the zoomed pass blended into the first map.

#include "platform/segmentation/segmenter.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/image/bilinear_stretch.h"
#include "platform/image/mask_deflate.h"
#include "platform/segmentation/network.h"
#include "platform/segmentation/resample.h"
#include "platform/segmentation/zoom_box.h"
#include "testing/mask_measures.h"
#include "testing/photos.h"
#include "testing/png_file.h"

namespace platform::segmentation {
namespace {

using testing_support::person_share;
using testing_support::region_mean;

RgbImage photo(const std::string& file) {
  auto png = testing_support::read_png_rgb8(testing_support::sample_photo(file));
  RgbImage image;
  if (!png) return image;
  image.width = static_cast<int>(png->width);
  image.height = static_cast<int>(png->height);
  image.pixels = std::move(png->pixels);
  return image;
}

RgbImage mirrored(const RgbImage& image) {
  RgbImage out = image;
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      std::copy_n(image.pixels.begin() + (static_cast<std::ptrdiff_t>(y) * image.width + x) * 3, 3,
                  out.pixels.begin() +
                      (static_cast<std::ptrdiff_t>(y) * image.width + (image.width - 1 - x)) * 3);
    }
  }
  return out;
}

std::uint8_t to_byte(float p) {
  return static_cast<std::uint8_t>(std::lround(std::clamp(p, 0.0f, 1.0f) * 255.0f));
}

class SegmenterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto accurate = PersonSegmenter::create({.quality = Quality::accurate});
    ASSERT_TRUE(accurate) << accurate.error();
    accurate_ = std::move(*accurate).release();
    auto recipe = PersonSegmenter::create({.quality = Quality::accurate, .second_network = false});
    ASSERT_TRUE(recipe) << recipe.error();
    recipe_ = std::move(*recipe).release();
    auto balanced = PersonSegmenter::create({.quality = Quality::balanced});
    ASSERT_TRUE(balanced) << balanced.error();
    balanced_ = std::move(*balanced).release();
  }
  static void TearDownTestSuite() {
    delete accurate_;
    delete recipe_;
    delete balanced_;
  }

  static GreyImage segment(PersonSegmenter* segmenter, const RgbImage& image) {
    auto mask = segmenter->segment(image);
    EXPECT_TRUE(mask) << mask.error();
    return mask ? *mask : GreyImage{};
  }

  static PersonSegmenter* accurate_;
  static PersonSegmenter* recipe_;  // the accurate level without its second network
  static PersonSegmenter* balanced_;
};

PersonSegmenter* SegmenterTest::accurate_ = nullptr;
PersonSegmenter* SegmenterTest::recipe_ = nullptr;
PersonSegmenter* SegmenterTest::balanced_ = nullptr;

TEST_F(SegmenterTest, BalancedGivesTheNetworkMap) {
  const RgbImage astronaut = photo("astronaut.png");
  ASSERT_EQ(astronaut.width, 512) << "sample photos missing under "
                                  << testing_support::kSkimageData;
  const GreyImage mask = segment(balanced_, astronaut);
  ASSERT_EQ(mask.width, 256);
  ASSERT_EQ(mask.height, 256);
  EXPECT_NEAR(person_share(mask), 0.545, 0.03);
  EXPECT_GT(region_mean(mask, 20, 59, 95, 129), 250);  // the face
  EXPECT_LT(region_mean(mask, 0, 39, 180, 255), 5);    // background
}

TEST_F(SegmenterTest, BalancedMaskRoundsTheNetworkMap) {
  // The balanced mask is the network's map at 256 x 256, each probability p as the byte
  // nearest to 255 p: truncating would lower about half of the pixels between 0 and 255.
  const RgbImage camera = photo("camera.png");
  ASSERT_GT(camera.width, 0);
  auto made = Network::create();
  ASSERT_TRUE(made) << made.error();
  Network& network = **made;
  stretch_rgb(camera, {0, 0, camera.width, camera.height}, 256, 256, network.input());
  ASSERT_TRUE(network.run());
  const GreyImage mask = segment(balanced_, camera);
  ASSERT_EQ(mask.pixels.size(), std::size_t{256} * 256);
  int between = 0, wrong = 0;
  for (std::size_t i = 0; i < mask.pixels.size(); ++i) {
    const double exact = 255.0 * network.output()[i];
    between += exact > 0.5 && exact < 254.5;
    // Where 255 p is within float rounding of a half, either neighbour will do.
    const double nearest = std::floor(exact + 0.5);
    const bool tie = std::abs(exact - std::floor(exact) - 0.5) < 1e-4;
    wrong += tie ? std::abs(mask.pixels[i] - exact) > 0.5 : mask.pixels[i] != nearest;
  }
  EXPECT_GT(between, 500);
  EXPECT_EQ(wrong, 0);
}

TEST_F(SegmenterTest, AccurateGivesAMaskAtTheImageSize) {
  struct Case {
    const char* file;
    double min_share, max_share;
  };
  const Case cases[] = {
      {"astronaut.png", 0.45, 0.65},  // the astronaut, his suit and helmet
      {"camera.png", 0.25, 0.40},     // the photographer (a grey photo)
      {"brick.png", 0.0, 0.01},       // photos without people
      {"grass.png", 0.0, 0.01},
      {"gravel.png", 0.0, 0.01},
      // A close-up of a cat's face, and a cup filling the frame: the selfie network
      // (trained on selfies) takes most of the cat and about half of the cup for a
      // person; the second network trims the cat's edges a little.
      {"chelsea.png", 0.70, 1.0},
      {"coffee.png", 0.38, 0.60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const RgbImage image = photo(c.file);
    ASSERT_GT(image.width, 0) << "sample photo missing under " << testing_support::kSkimageData;
    const GreyImage mask = segment(accurate_, image);
    EXPECT_EQ(mask.width, image.width);
    EXPECT_EQ(mask.height, image.height);
    const double share = person_share(mask);
    EXPECT_GE(share, c.min_share);
    EXPECT_LE(share, c.max_share);
  }
  const GreyImage astronaut = segment(accurate_, photo("astronaut.png"));
  EXPECT_GT(region_mean(astronaut, 40, 119, 190, 259), 250);  // the face
  EXPECT_LT(region_mean(astronaut, 0, 79, 360, 511), 5);      // background
}

TEST_F(SegmenterTest, TheSecondNetworkMovesTheMaskOnlyNearThePeople) {
  // On real photos with both networks: the accurate mask is the recipe's wherever no person
  // pixel of the recipe (above 127) lies within 5% of the longer side, and it differs from
  // it near the people, where the second network sharpens the edges. The photos of a horse
  // and of coins have objects the second network finds salient away from any person.
  for (const char* file : {"astronaut.png", "coffee.png", "horse.png", "coins.png"}) {
    SCOPED_TRACE(file);
    const RgbImage image = photo(file);
    ASSERT_GT(image.width, 0);
    const GreyImage recipe = segment(recipe_, image);
    const GreyImage accurate = segment(accurate_, image);
    ASSERT_EQ(accurate.pixels.size(), recipe.pixels.size());
    const int w = image.width, h = image.height;
    const int reach = static_cast<int>(std::lround(0.05 * std::max(w, h)));
    // The count of person pixels in every rectangle, by a table of sums.
    std::vector<int> sums(static_cast<std::size_t>(w + 1) * (h + 1), 0);
    const auto at = [&](int x, int y) -> int& {
      return sums[static_cast<std::size_t>(y) * (w + 1) + x];
    };
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const int person = recipe.pixels[static_cast<std::size_t>(y) * w + x] > 127 ? 1 : 0;
        at(x + 1, y + 1) = person + at(x, y + 1) + at(x + 1, y) - at(x, y);
      }
    }
    int near = 0, moved = 0;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const int x0 = std::max(0, x - reach), x1 = std::min(w, x + reach + 1);
        const int y0 = std::max(0, y - reach), y1 = std::min(h, y + reach + 1);
        const bool people_near = at(x1, y1) - at(x0, y1) - at(x1, y0) + at(x0, y0) > 0;
        const std::size_t i = static_cast<std::size_t>(y) * w + x;
        if (!people_near) {
          ASSERT_EQ(accurate.pixels[i], recipe.pixels[i]) << x << ", " << y;
        } else {
          ++near;
          moved += accurate.pixels[i] != recipe.pixels[i];
        }
      }
    }
    if (near > 0) {
      EXPECT_GT(moved, near / 20);
    }
  }
}

TEST_F(SegmenterTest, MirrorImageGivesTheMirrorMask) {
  // The first pass averages the image and its mirror image, so mirroring the photo
  // mirrors the mask, up to rounding.
  const RgbImage camera = photo("camera.png");
  ASSERT_GT(camera.width, 0);
  const GreyImage mask = segment(accurate_, camera);
  const GreyImage mirror_mask = segment(accurate_, mirrored(camera));
  ASSERT_EQ(mask.pixels.size(), mirror_mask.pixels.size());
  double difference = 0;
  int flipped = 0;
  for (int y = 0; y < mask.height; ++y) {
    for (int x = 0; x < mask.width; ++x) {
      const int a = mask.pixels[static_cast<std::size_t>(y) * mask.width + x];
      const int b =
          mirror_mask.pixels[static_cast<std::size_t>(y) * mask.width + mask.width - 1 - x];
      difference += std::abs(a - b);
      flipped += (a > 127) != (b > 127);
    }
  }
  EXPECT_LT(difference / static_cast<double>(mask.pixels.size()), 0.5);
  EXPECT_LT(flipped, static_cast<int>(mask.pixels.size() / 500));
}

// The first map as the accurate level defines it: the image and its mirror image, each
// stretched to the network's input, their maps averaged, stretched to the image's size.
std::vector<float> first_map(Network& network, const RgbImage& image) {
  const int w = network.width(), h = network.height();
  std::vector<float> direct(static_cast<std::size_t>(w) * h);
  stretch_rgb(image, {0, 0, image.width, image.height}, w, h, network.input());
  EXPECT_TRUE(network.run());
  std::copy_n(network.output(), direct.size(), direct.begin());
  stretch_rgb(mirrored(image), {0, 0, image.width, image.height}, w, h, network.input());
  EXPECT_TRUE(network.run());
  std::vector<float> average(direct.size());
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      average[static_cast<std::size_t>(y) * w + x] =
          0.5f * (direct[static_cast<std::size_t>(y) * w + x] +
                  network.output()[static_cast<std::size_t>(y) * w + w - 1 - x]);
    }
  }
  std::vector<float> p1(static_cast<std::size_t>(image.width) * image.height);
  stretch_plane(average.data(), w, h, image.width, image.height, p1.data());
  return p1;
}

// The zoomed pass's map on the `box` of `image`, at the box's size.
std::vector<float> zoomed_map(Network& network, const RgbImage& image, Box box) {
  stretch_rgb(image, box, network.width(), network.height(), network.input());
  EXPECT_TRUE(network.run());
  std::vector<float> zoomed(static_cast<std::size_t>(box.width) * box.height);
  stretch_plane(network.output(), network.width(), network.height(), box.width, box.height,
                zoomed.data());
  return zoomed;
}

bool inside(Box box, int x, int y) {
  return x >= box.x && x < box.x + box.width && y >= box.y && y < box.y + box.height;
}

TEST_F(SegmenterTest, ZoomedPassBlendsIntoTheFirstMapAcrossTheMargin) {
  // A small person: the astronaut at a quarter of the frame's width in a flat scene.
  const RgbImage astronaut = photo("astronaut.png");
  ASSERT_GT(astronaut.width, 0);
  RgbImage scene;
  scene.width = 1024;
  scene.height = 768;
  scene.pixels.assign(static_cast<std::size_t>(scene.width) * scene.height * 3, 128);
  std::vector<float> small(std::size_t{256} * 256 * 3);
  // Halving bilinearly with half-pixel centres is the exact 2 x 2 mean.
  stretch_rgb(astronaut, {0, 0, 512, 512}, 256, 256, small.data());
  const int left = 640, top = 400;
  for (int y = 0; y < 256; ++y) {
    for (int x = 0; x < 256 * 3; ++x) {
      scene.pixels[(static_cast<std::size_t>(top + y) * scene.width + left) * 3 + x] =
          to_byte(small[static_cast<std::size_t>(y) * 256 * 3 + x]);
    }
  }

  auto made = Network::create();
  ASSERT_TRUE(made) << made.error();
  Network& network = **made;
  const std::vector<float> p1 = first_map(network, scene);
  const auto region = zoom_box(p1, scene.width, scene.height);
  ASSERT_TRUE(region);
  const Box box = region->box;
  const Box people = region->people;
  // The box holds the person and little else, and lies clear of the image's edges.
  EXPECT_GE(box.x, left - 80);
  EXPECT_GE(box.y, top - 80);
  EXPECT_LE(box.x + box.width, left + 256 + 80);
  ASSERT_TRUE(box.x > 0 && box.y > 0 && box.x + box.width < scene.width &&
              box.y + box.height < scene.height);
  const std::vector<float> zoomed = zoomed_map(network, scene, box);

  const GreyImage mask = segment(recipe_, scene);
  ASSERT_EQ(mask.width, scene.width);
  ASSERT_EQ(mask.height, scene.height);
  int outside_differences = 0, kept_differences = 0, band_outside_range = 0;
  int band_apart = 0, band_between = 0, kept_lower = 0, kept_higher = 0;
  for (int y = 0; y < scene.height; ++y) {
    for (int x = 0; x < scene.width; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * scene.width + x;
      const int first = to_byte(p1[i]);
      const int got = mask.pixels[i];
      if (!inside(box, x, y)) {
        outside_differences += std::abs(got - first) > 1;
        continue;
      }
      const int zoom =
          to_byte(zoomed[static_cast<std::size_t>(y - box.y) * box.width + (x - box.x)]);
      if (inside(people, x, y)) {
        kept_differences += std::abs(got - zoom) > 1;
        kept_lower += zoom < first - 20;
        kept_higher += zoom > first + 20;
      } else {
        // Across the margin, between the two; strictly so where they differ by much.
        band_outside_range += got < std::min(first, zoom) - 1 || got > std::max(first, zoom) + 1;
        const bool apart = std::abs(zoom - first) > 40;
        band_apart += apart;
        band_between += apart && got > std::min(first, zoom) + 1 && got < std::max(first, zoom) - 1;
      }
    }
  }
  EXPECT_EQ(outside_differences, 0);  // the first map, outside the box
  // Between the margins the zoomed pass replaces it, where it is lower as where it is
  // higher (a maximum of the two would never be lower).
  EXPECT_EQ(kept_differences, 0);
  EXPECT_GT(kept_lower, 100);
  EXPECT_GT(kept_higher, 100);
  // Across the margin the two are blended: neither one alone.
  EXPECT_EQ(band_outside_range, 0);
  EXPECT_GT(band_apart, 1000);
  EXPECT_GT(band_between, band_apart / 2);
  // And the person is found: most of the astronaut's area, nothing far from it.
  EXPECT_GT(region_mean(mask, top + 20, top + 60, left + 95, left + 130), 250);  // the face
  EXPECT_LT(region_mean(mask, 0, 300, 0, 500), 1);
}

TEST_F(SegmenterTest, NoSeamWhereTheZoomedBoxEnds) {
  // On the coffee cup the first pass sees something outside the zoomed box (the pasted
  // zoomed map once jumped from 0 to 166 across its left edge): across each edge of the box
  // that lies inside the image, the mask steps no more than it does beside the edge.
  const RgbImage coffee = photo("coffee.png");
  ASSERT_GT(coffee.width, 0);
  auto made = Network::create();
  ASSERT_TRUE(made) << made.error();
  const auto region = zoom_box(first_map(**made, coffee), coffee.width, coffee.height);
  ASSERT_TRUE(region);
  const Box box = region->box;
  const Box people = region->people;
  const std::vector<float> zoomed = zoomed_map(**made, coffee, box);
  const GreyImage mask = segment(recipe_, coffee);
  ASSERT_EQ(mask.width, coffee.width);
  const auto at = [&](int x, int y) {
    return static_cast<int>(mask.pixels[static_cast<std::size_t>(y) * mask.width + x]);
  };
  struct Edge {
    const char* what;
    bool within;         // the edge lies inside the image, two pixels clear of its border
    int along;           // pixels along the edge
    int x, y;            // the first pixel inside the box at the edge's start
    int step_x, step_y;  // from there, one pixel out of the box
  };
  const int right = box.x + box.width - 1, bottom = box.y + box.height - 1;
  const Edge edges[] = {
      {"left", box.x >= 2, box.height, box.x, box.y, -1, 0},
      {"right", right + 2 < coffee.width, box.height, right, box.y, 1, 0},
      {"top", box.y >= 2, box.width, box.x, box.y, 0, -1},
      {"bottom", bottom + 2 < coffee.height, box.width, box.x, bottom, 0, 1},
  };
  int edges_seen = 0, largest_across = 0;
  for (const Edge& edge : edges) {
    if (!edge.within) continue;
    SCOPED_TRACE(edge.what);
    ++edges_seen;
    int seams = 0;
    for (int k = 0; k < edge.along; ++k) {
      // Along the edge: down the left and right edges, across the top and bottom ones.
      const int x = edge.x + (edge.step_x == 0 ? k : 0);
      const int y = edge.y + (edge.step_y == 0 ? k : 0);
      const int in1 = at(x - edge.step_x, y - edge.step_y), in0 = at(x, y);
      const int out0 = at(x + edge.step_x, y + edge.step_y);
      const int out1 = at(x + 2 * edge.step_x, y + 2 * edge.step_y);
      const int across = std::abs(in0 - out0);
      largest_across = std::max(largest_across, across);
      // One grey level for the rounding of each side.
      seams += across > std::max(std::abs(in1 - in0), std::abs(out0 - out1)) + 1;
    }
    EXPECT_EQ(seams, 0);
  }
  EXPECT_EQ(edges_seen, 2);  // left and right; the box meets the top and bottom borders
  EXPECT_GT(largest_across, 0);
  // Where the box meets the image's border there is nothing to blend into: above and below
  // the people, between the side margins, the zoomed pass is kept to the border.
  int changed = 0, nonzero = 0;
  for (int y = 0; y < coffee.height; ++y) {
    if (y >= people.y && y < people.y + people.height) continue;
    for (int x = people.x; x < people.x + people.width; ++x) {
      const int zoom =
          to_byte(zoomed[static_cast<std::size_t>(y - box.y) * box.width + (x - box.x)]);
      changed += std::abs(at(x, y) - zoom) > 1;
      nonzero += zoom > 20;
    }
  }
  EXPECT_EQ(changed, 0);
  EXPECT_GT(nonzero, 1000);
}

TEST_F(SegmenterTest, SmallAndOddImages) {
  struct Case {
    int width, height;
  };
  for (const Case c : {Case{1, 1}, Case{3, 2}, Case{700, 5}, Case{255, 257}}) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
    RgbImage image;
    image.width = c.width;
    image.height = c.height;
    image.pixels.resize(static_cast<std::size_t>(c.width) * c.height * 3);
    for (std::size_t i = 0; i < image.pixels.size(); ++i) {
      image.pixels[i] = static_cast<std::uint8_t>(i * 37 % 251);
    }
    const GreyImage accurate = segment(accurate_, image);
    EXPECT_EQ(accurate.width, c.width);
    EXPECT_EQ(accurate.height, c.height);
    EXPECT_EQ(accurate.pixels.size(), static_cast<std::size_t>(c.width) * c.height);
    const GreyImage balanced = segment(balanced_, image);
    EXPECT_EQ(balanced.width, 256);
    EXPECT_EQ(balanced.height, 256);
    EXPECT_EQ(balanced.pixels.size(), 256u * 256u);
  }
}

TEST_F(SegmenterTest, RejectsMalformedImages) {
  RgbImage empty;
  EXPECT_FALSE(accurate_->segment(empty));
  RgbImage short_buffer;
  short_buffer.width = 4;
  short_buffer.height = 4;
  short_buffer.pixels.resize(4 * 4 * 3 - 1);
  const auto result = balanced_->segment(short_buffer);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("pixel buffer"), std::string::npos);
}

TEST_F(SegmenterTest, SegmentersOfAnotherRunSideBySideWithTheSameMasks) {
  // Segmenters made by clone_for_thread() share the model's weights, and at the accurate
  // level fewer U-2-Netp runtimes than there are segmenters (one per five CPUs): four run at
  // the same time on four threads, so that some wait for a runtime, and give the masks of
  // one segmenter run alone.
  constexpr std::size_t kThreads = 4;
  const RgbImage photos[] = {photo("camera.png"), photo("astronaut.png")};
  for (const RgbImage& p : photos) ASSERT_GT(p.width, 0);
  for (PersonSegmenter* alone : {accurate_, balanced_}) {
    std::vector<GreyImage> expected;
    for (const RgbImage& p : photos) expected.push_back(segment(alone, p));
    std::vector<std::unique_ptr<PersonSegmenter>> clones;
    for (std::size_t i = 0; i < kThreads; ++i) {
      auto clone = (clones.empty() ? alone : clones.back().get())->clone_for_thread();
      ASSERT_TRUE(clone) << clone.error();
      clones.push_back(std::move(*clone));
    }
    std::vector<std::vector<GreyImage>> got(kThreads);
    auto work = [&](PersonSegmenter* s, std::vector<GreyImage>& out) {
      for (int round = 0; round < 2; ++round) {
        for (const RgbImage& p : photos) out.push_back(segment(s, p));
      }
    };
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < kThreads; ++i) {
      threads.emplace_back(work, clones[i].get(), std::ref(got[i]));
    }
    for (std::thread& t : threads) t.join();
    for (std::size_t t = 0; t < kThreads; ++t) {
      ASSERT_EQ(got[t].size(), 4u);
      for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(got[t][i].pixels, expected[i % 2].pixels) << t << " " << i;
        EXPECT_EQ(got[t][i].width, expected[i % 2].width);
      }
    }
  }
}

// Real masks, of both levels on the sample photos, stretched to the photo's size and to
// three times it as the mask files are: the mask deflater's stream inflates with zlib to
// exactly the rows, and is at most a few percent larger than zlib's level 1 with Z_RLE.
TEST_F(SegmenterTest, RealMasksDeflateExactlyAndAsSmallAsZlibs) {
  for (const char* file : {"astronaut.png", "coffee.png", "chelsea.png", "motorcycle_left.png"}) {
    const RgbImage image = photo(file);
    ASSERT_GT(image.width, 0) << file;
    for (PersonSegmenter* segmenter : {balanced_, accurate_}) {
      const GreyImage mask = segment(segmenter, image);
      for (const int scale : {1, 3}) {
        SCOPED_TRACE(std::string(file) + (segmenter == balanced_ ? " balanced x" : " accurate x") +
                     std::to_string(scale));
        const int width = image.width * scale;
        const int height = image.height * scale;
        image::BilinearStretch stretch(mask, width, height);
        const auto row_bytes = static_cast<std::size_t>(width) + 1;
        std::vector<std::uint8_t> rows(row_bytes * static_cast<std::size_t>(height), 0);
        std::vector<std::uint8_t> stream;
        image::MaskDeflater deflater(stream);
        for (int y = 0; y < height; ++y) {
          std::uint8_t* row = rows.data() + static_cast<std::size_t>(y) * row_bytes;
          stretch.row(y, row + 1);
          deflater.add(row, row_bytes);
        }
        deflater.finish(true);
        EXPECT_EQ(deflater.adler(), adler32(1, rows.data(), static_cast<uInt>(rows.size())));

        std::vector<std::uint8_t> back(rows.size() + 1);
        z_stream z{};
        ASSERT_EQ(inflateInit2(&z, -15), Z_OK);
        z.next_in = stream.data();
        z.avail_in = static_cast<uInt>(stream.size());
        z.next_out = back.data();
        z.avail_out = static_cast<uInt>(back.size());
        EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
        EXPECT_EQ(z.avail_in, 0u);
        back.resize(z.total_out);
        inflateEnd(&z);
        EXPECT_TRUE(back == rows);

        ASSERT_EQ(deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_RLE), Z_OK);
        std::vector<std::uint8_t> zlib(deflateBound(&z, static_cast<uLong>(rows.size())));
        z.next_in = rows.data();
        z.avail_in = static_cast<uInt>(rows.size());
        z.next_out = zlib.data();
        z.avail_out = static_cast<uInt>(zlib.size());
        EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
        const std::size_t zlib_size = z.total_out;
        deflateEnd(&z);
        EXPECT_LE(stream.size(), zlib_size + zlib_size / 20) << zlib_size;
      }
    }
  }
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
TEST(SegmenterMemory, OutOfMemoryIsAFailureNeverACrash) {
  // A fresh process whose address space ends 0 to 64 MB (accurate: 560 MB) above what it
  // uses makes two
  // segmenters and segments an image with both: it gets a mask or a failure that says
  // memory or a thread was short, never a crash or an uncaught exception. (Not under
  // AddressSanitizer, whose shadow memory needs far more.)
  // The accurate level's two networks need far more than the balanced level's one.
  for (const auto& [level, most, step] : {std::tuple{"accurate", 560, 24}, {"balanced", 64, 2}}) {
    int failures = 0, masks = 0;
    for (int extra = 0; extra <= most; extra += step) {
      SCOPED_TRACE(std::string(level) + " +" + std::to_string(extra) + " MB");
      const pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        execl(PELMORA_OOM_PROBE, PELMORA_OOM_PROBE, std::to_string(extra).c_str(), level,
              static_cast<char*>(nullptr));
        _exit(4);
      }
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
      ASSERT_LE(WEXITSTATUS(status), 1);
      (WEXITSTATUS(status) == 0 ? masks : failures) += 1;
    }
    EXPECT_GT(failures, 0);
    EXPECT_GT(masks, 0);
  }
}
#endif

}  // namespace
}  // namespace platform::segmentation
