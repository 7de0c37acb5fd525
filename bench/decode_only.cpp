// Decodes each PNG given, row by row with libspng in the row format the image service
// uses, and keeps nothing: the floor any mask run of the same files stands on.
//   decode_only [--path=NAME] FILE...
// With --compare, each file is decoded ROUNDS times (default 9) each way, the ways in turn:
// libspng's rows alone as above, the image service's decode and shrink to the working copy
// through libspng, the same through the PNG fast path, and the fast path with one CPU to
// spare (which big images inflate on); it prints the median times and the fast path's
// speed-up over both, and that with the spare CPU over libspng's rows.
//   decode_only --compare [ROUNDS] FILE...

#include <spng.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <vector>

#include "bench/path_option.h"
#include "platform/handles.h"
#include "platform/image/decode_first_image.h"
#include "platform/image/png_decode.h"
#include "platform/image/spng_context.h"
#include "platform/system/spare_cpus.h"

namespace {

int row_format(const spng_ihdr& header) {
  if (header.color_type == SPNG_COLOR_TYPE_INDEXED) return SPNG_FMT_RGB8;
  if (header.color_type == SPNG_COLOR_TYPE_GRAYSCALE && header.bit_depth < 8) return SPNG_FMT_G8;
  return SPNG_FMT_PNG;
}

// Decodes every row; false on any error.
bool decode(const char* path, spng_ihdr& header) {
  const platform::Owned<std::FILE, &std::fclose> file(std::fopen(path, "rb"));
  platform::image::SpngContext ctx(spng_ctx_new(0));
  if (!file || !ctx || spng_set_png_file(ctx.get(), file.get()) != 0 ||
      spng_get_ihdr(ctx.get(), &header) != 0) {
    return false;
  }
  const int format = row_format(header);
  std::size_t image_bytes = 0;
  if (spng_decoded_image_size(ctx.get(), format, &image_bytes) != 0 ||
      spng_decode_image(ctx.get(), nullptr, 0, format, SPNG_DECODE_PROGRESSIVE) != 0) {
    return false;
  }
  const std::size_t row_bytes = image_bytes / header.height;
  std::vector<std::uint16_t> row((row_bytes + 1) / 2);
  int status = 0;
  do {
    status = spng_decode_row(ctx.get(), row.data(), row_bytes);
  } while (status == 0);
  return status == SPNG_EOI && spng_decode_chunks(ctx.get()) == 0;
}

using Decoder = std::function<std::optional<platform::image::DecodedImage>(std::FILE*, int)>;

bool decode_to_working_copy(const char* path, const Decoder& decoder) {
  const platform::Owned<std::FILE, &std::fclose> file(std::fopen(path, "rb"));
  return file && decoder(file.get(), platform::image::kWorkingLongSide).has_value();
}

double milliseconds(const std::function<bool()>& work, bool& decoded) {
  const auto start = std::chrono::steady_clock::now();
  decoded = work() && decoded;
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

int compare(int rounds, int count, char** paths) {
  int failures = 0;
  double totals[4] = {};
  const Decoder fast = [](std::FILE* file, int long_side) {
    return platform::image::decode_png_fast(file, long_side);
  };
  // As in a batch of fewer images than CPUs, with one to lend.
  platform::system::SpareCpus spare(1, 1);
  const Decoder fast_with_spare = [&](std::FILE* file, int long_side) {
    return platform::image::decode_png_fast(file, long_side, &spare);
  };
  for (int i = 0; i < count; ++i) {
    const char* path = paths[i];
    spng_ihdr header{};
    std::vector<double> times[4];
    bool decoded = true;
    for (int round = 0; round < rounds; ++round) {
      times[0].push_back(milliseconds([&] { return decode(path, header); }, decoded));
      times[1].push_back(milliseconds(
          [&] { return decode_to_working_copy(path, platform::image::decode_png_with_spng); },
          decoded));
      times[2].push_back(milliseconds([&] { return decode_to_working_copy(path, fast); }, decoded));
      times[3].push_back(
          milliseconds([&] { return decode_to_working_copy(path, fast_with_spare); }, decoded));
    }
    if (!decoded) {
      std::printf("%s: not decoded every way (the fast path leaves it to libspng?)\n", path);
      ++failures;
      continue;
    }
    double medians[4];
    for (int way = 0; way < 4; ++way) {
      medians[way] = median(times[way]);
      totals[way] += medians[way];
    }
    std::printf(
        "%s: %u x %u: libspng rows %.2f ms, libspng + shrink %.2f ms, fast path + shrink %.2f ms "
        "(%.2fx, %.2fx), with a CPU to spare %.2f ms (%.2fx)\n",
        path, header.width, header.height, medians[0], medians[1], medians[2],
        medians[0] / medians[2], medians[1] / medians[2], medians[3], medians[0] / medians[3]);
  }
  if (count - failures > 1) {
    std::printf(
        "all %d: libspng rows %.1f ms, libspng + shrink %.1f ms, fast path + shrink %.1f ms "
        "(%.2fx, %.2fx), with a CPU to spare %.1f ms (%.2fx)\n",
        count - failures, totals[0], totals[1], totals[2], totals[0] / totals[2],
        totals[1] / totals[2], totals[3], totals[0] / totals[3]);
  }
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<platform::system::PathCap> cap;
  if (!take_path_option(argc, argv, cap)) return 2;
  if (argc < 2) {
    std::fprintf(stderr, "usage: decode_only [--path=NAME] [--compare [ROUNDS]] FILE...\n");
    return 2;
  }
  if (std::strcmp(argv[1], "--compare") == 0) {
    int first = 2;
    int rounds = 9;
    if (argc > 2 && std::strspn(argv[2], "0123456789") == std::strlen(argv[2])) {
      rounds = std::max(1, std::atoi(argv[2]));
      first = 3;
    }
    return compare(rounds, argc - first, argv + first);
  }
  int failures = 0;
  for (int i = 1; i < argc; ++i) {
    const auto start = std::chrono::steady_clock::now();
    spng_ihdr header{};
    const bool decoded = decode(argv[i], header);
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    if (!decoded) {
      std::printf("%s: not decoded\n", argv[i]);
      ++failures;
      continue;
    }
    std::printf("%s: %u x %u, decoded in %.1f ms\n", argv[i], header.width, header.height,
                took.count());
  }
  return failures == 0 ? 0 : 1;
}
