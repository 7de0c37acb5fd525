#pragma once

#include <vector>

#include "platform/segmentation/kernels/kernel_support.h"

namespace testing_support {

namespace kernels = platform::segmentation::kernels;

// The kernel paths this CPU runs, each of which must make the documented sums.
inline std::vector<kernels::Path> paths_here() {
  std::vector<kernels::Path> paths;
  for (const kernels::Path p :
       {kernels::Path::portable, kernels::Path::avx2, kernels::Path::avx512}) {
    if (kernels::runs_here(p)) paths.push_back(p);
  }
  return paths;
}

inline const char* path_name(kernels::Path path) {
  switch (path) {
    case kernels::Path::portable:
      return "portable";
    case kernels::Path::avx2:
      return "AVX2";
    case kernels::Path::avx512:
      return "AVX-512";
  }
  return "?";
}

}  // namespace testing_support
