// The U-2-Netp pass on one photo, its input and output written as raw float32 files, so
// that bench/u2netp_reference.py can check them against a float reference of its own:
//   build/release/bench/saliency_map PHOTO INPUT.f32 OUTPUT.f32
// INPUT is the network's input, 320 x 320 x 3 (channels last, normalised); OUTPUT its
// first output, 320 x 320, before the min-max normalisation of the accurate level.

#include <cstdio>
#include <memory>

#include "platform/image/decode_first_image.h"
#include "platform/segmentation/network.h"
#include "platform/segmentation/resample.h"
#include "platform/segmentation/saliency.h"

namespace seg = platform::segmentation;

namespace {

bool write_floats(const char* path, const float* values, std::size_t count) {
  std::FILE* file = std::fopen(path, "wb");
  if (!file) return false;
  const bool written = std::fwrite(values, sizeof(float), count, file) == count;
  return std::fclose(file) == 0 && written;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: saliency_map PHOTO INPUT.f32 OUTPUT.f32\n");
    return 2;
  }
  auto photo = platform::image::decode_first_image(argv[1]);
  if (!photo) {
    std::fprintf(stderr, "saliency_map: %s is no image that can be read\n", argv[1]);
    return 1;
  }
  auto network = seg::Network::create_saliency();
  if (!network) {
    std::fprintf(stderr, "saliency_map: %s\n", network.error().c_str());
    return 1;
  }
  const platform::RgbImage& image = photo->working;
  const int w = (*network)->width(), h = (*network)->height();
  const auto count = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
  seg::stretch_rgb(image, {0, 0, image.width, image.height}, w, h, (*network)->input());
  seg::normalise_saliency_input((*network)->input(), count);
  if (!write_floats(argv[2], (*network)->input(), count * 3)) return 1;
  if (auto ok = (*network)->run(); !ok) {
    std::fprintf(stderr, "saliency_map: %s\n", ok.error().c_str());
    return 1;
  }
  return write_floats(argv[3], (*network)->output(), count) ? 0 : 1;
}
