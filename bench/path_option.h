#pragma once

// The benchmarks run by hand take `--path=NAME` first to cap the vector paths at NAME
// (platform/system/cpu_features.h), and print the path the unfilter takes.

#include <cstdio>
#include <cstring>
#include <optional>

#include "platform/image/png_unfilter.h"
#include "platform/system/cpu_features.h"

// Applies a leading --path=NAME (taking it off the arguments); false, having said why, for
// a path this CPU lacks or a name that is none.
inline bool take_path_option(int& argc, char**& argv,
                             std::optional<platform::system::PathCap>& cap) {
  namespace sys = platform::system;
  constexpr const char* kOption = "--path=";
  if (argc > 1 && std::strncmp(argv[1], kOption, std::strlen(kOption)) == 0) {
    const char* name = argv[1] + std::strlen(kOption);
    bool known = false;
    for (const sys::VectorPath path : sys::every_vector_path()) {
      if (std::strcmp(sys::path_name(path), name) != 0) continue;
      known = true;
      if (!sys::cpu_has(path)) {
        std::fprintf(stderr, "this CPU has no %s path\n", name);
        return false;
      }
      cap.emplace(path);
    }
    if (!known) {
      std::fprintf(stderr, "no vector path is called %s\n", name);
      return false;
    }
    argv[1] = argv[0];
    ++argv;
    --argc;
  }
  std::printf("unfilter path: %s\n",
              sys::path_name(sys::best_path(platform::image::kUnfilterPaths)));
  return true;
}
