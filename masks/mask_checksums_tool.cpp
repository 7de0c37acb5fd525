// Test support: the mask command run with no vector path above the one named, at both
// levels, and a checksum of each mask's decoded pixels, one line a mask:
//   mask_checksums PATH PHOTO_FOLDER SCRATCH_FOLDER [LEVEL]
// prints "accurate astronaut.png 512x512 <checksum>" and the like, the accurate level first,
// the names in order; with LEVEL ("accurate" or "balanced"), that level alone. Exit status
// 77 when this CPU lacks the path. Read by masks/mask_checksums_test.cpp and
// scripts/update-mask-checksums.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/files.h"
#include "masks/masks.h"
#include "platform/system/cpu_features.h"
#include "testing/png_file.h"
#include "testing/temp_dir.h"

namespace {

namespace sys = platform::system;

constexpr int kSkip = 77;

std::optional<sys::VectorPath> path_called(const char* name) {
  for (const sys::VectorPath path : sys::every_vector_path()) {
    if (std::strcmp(sys::path_name(path), name) == 0) return path;
  }
  return std::nullopt;
}

// FNV-1a, 64 bits, over the pixels.
std::uint64_t checksum(const std::vector<std::uint8_t>& pixels) {
  std::uint64_t hash = 14695981039346656037ull;
  for (const std::uint8_t byte : pixels) {
    hash ^= byte;
    hash *= 1099511628211ull;
  }
  return hash;
}

// The mask command in a child of its own, as the binary runs it once a process.
bool run_masks(const std::string& photos, const std::string& out, const std::string& mode) {
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    masks(photos, out, mode);
    std::fflush(nullptr);
    ::_exit(0);
  }
  int status = 0;
  return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: mask_checksums PATH PHOTO_FOLDER SCRATCH_FOLDER [LEVEL]\n");
    return 2;
  }
  std::vector<std::string> levels = {"accurate", "balanced"};
  if (argc == 5) {
    if (std::find(levels.begin(), levels.end(), argv[4]) == levels.end()) {
      std::fprintf(stderr, "no level is called %s\n", argv[4]);
      return 2;
    }
    levels = {argv[4]};
  }
  const std::optional<sys::VectorPath> path = path_called(argv[1]);
  if (!path) {
    std::fprintf(stderr, "no vector path is called %s\n", argv[1]);
    return 2;
  }
  if (!sys::cpu_has(*path)) {
    std::fprintf(stderr, "this CPU has no %s path\n", argv[1]);
    return kSkip;
  }
  guard_standard_streams();
  const sys::PathCap cap(*path);
  for (const std::string& level : levels) {
    const std::string out = std::string(argv[3]) + "/" + level;
    // The summary line of the command goes to standard error, out of the list's way.
    std::fflush(stdout);
    const int saved = ::dup(1);
    ::dup2(2, 1);
    const bool ran = run_masks(argv[2], out, level);
    ::dup2(saved, 1);
    ::close(saved);
    if (!ran) {
      std::fprintf(stderr, "the %s masks were not made\n", level.c_str());
      return 1;
    }
    for (const std::string& name : testing_support::folder_names(out)) {
      const auto mask = testing_support::read_png(out + "/" + name);
      if (!mask || mask->color_type != 0 || mask->bit_depth != 8) {
        std::fprintf(stderr, "%s/%s is no 8-bit grey PNG\n", out.c_str(), name.c_str());
        return 1;
      }
      std::printf("%s %s %ux%u %016" PRIx64 "\n", level.c_str(), name.c_str(), mask->width,
                  mask->height, checksum(mask->pixels));
    }
  }
  return 0;
}
