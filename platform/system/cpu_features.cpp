#include "platform/system/cpu_features.h"

#include <array>
#include <atomic>

#if PELMORA_ARM_PATHS
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

namespace platform::system {
namespace {

constexpr std::array kEveryPath = {VectorPath::portable, VectorPath::sse2,   VectorPath::avx,
                                   VectorPath::avx2,     VectorPath::avx512, VectorPath::neon};
constexpr std::size_t kPaths = kEveryPath.size();

// The paths this CPU has, read once. Called from the first loop that chooses, not while
// the program is loaded, so that no sanitizer runtime is needed before it is up.
std::array<bool, kPaths> probe() {
  std::array<bool, kPaths> has{};
  const auto set = [&](VectorPath path, bool value) {
    has[static_cast<std::size_t>(path)] = value;
  };
  set(VectorPath::portable, true);
#if PELMORA_X86_PATHS
  __builtin_cpu_init();
  set(VectorPath::sse2, __builtin_cpu_supports("sse2") != 0);
  set(VectorPath::avx, __builtin_cpu_supports("avx") != 0);
  set(VectorPath::avx2, __builtin_cpu_supports("avx2") != 0 && __builtin_cpu_supports("fma") != 0);
  set(VectorPath::avx512, __builtin_cpu_supports("avx512f") != 0);
#endif
#if PELMORA_ARM_PATHS
  set(VectorPath::neon, (::getauxval(AT_HWCAP) & HWCAP_ASIMD) != 0);
#endif
  return has;
}

const std::array<bool, kPaths>& features() {
  static const std::array<bool, kPaths> has = probe();
  return has;
}

// The highest path a PathCap allows; the last of the list while none lives.
std::atomic<VectorPath> cap{kEveryPath.back()};

}  // namespace

std::span<const VectorPath> every_vector_path() { return kEveryPath; }

const char* path_name(VectorPath path) {
  switch (path) {
    case VectorPath::portable:
      return "portable";
    case VectorPath::sse2:
      return "sse2";
    case VectorPath::avx:
      return "avx";
    case VectorPath::avx2:
      return "avx2";
    case VectorPath::avx512:
      return "avx512";
    case VectorPath::neon:
      return "neon";
  }
  return "unknown";
}

bool cpu_has(VectorPath path) {
  const auto i = static_cast<std::size_t>(path);
  return i < kPaths && features()[i];
}

VectorPath best_path(std::span<const VectorPath> offered) {
  const VectorPath highest = cap.load(std::memory_order_relaxed);
  VectorPath best = VectorPath::portable;
  for (const VectorPath path : offered) {
    if (path > best && path <= highest && cpu_has(path)) best = path;
  }
  return best;
}

PathCap::PathCap(VectorPath highest) : previous_(cap.exchange(highest)) {}

PathCap::~PathCap() { cap.store(previous_); }

}  // namespace platform::system
