#pragma once

// The vector instructions of the CPU, read in one place, and the one list of vector paths
// that every loop with a vector version chooses from.

#include <cstdint>
#include <span>

// The one switch for the x86 vector code: built wherever the compiler targets x86, and
// chosen at run time by what the CPU has.
#if defined(__x86_64__) || defined(__i386__)
#define PELMORA_X86_PATHS 1
#else
#define PELMORA_X86_PATHS 0
#endif

// The one switch for the arm64 vector code: built wherever the compiler targets arm64.
#if defined(__aarch64__)
#define PELMORA_ARM_PATHS 1
#else
#define PELMORA_ARM_PATHS 0
#endif

namespace platform::system {

// The vector paths, plainest first. Within a CPU family each path needs the instructions
// of those before it. A loop offers some of them, always `portable`, and runs the last one
// it offers that this CPU has (best_path); every path of a loop gives the same result.
// A new CPU family adds its paths at the end of the list and its probe in
// cpu_features.cpp.
enum class VectorPath : std::uint8_t {
  portable,  // plain C++, on every CPU
  sse2,      // x86: SSE2, which every x86-64 CPU has
  avx,       // x86: AVX (VEX encodings, blendv)
  avx2,      // x86: AVX2 and FMA
  avx512,    // x86: AVX-512F
  neon,      // arm64: Advanced SIMD, which every arm64 CPU has
};

// Every path of the list, in its order.
std::span<const VectorPath> every_vector_path();

// What the path is called in test names and benchmark output: "portable", "sse2", ...
const char* path_name(VectorPath path);

// True where this CPU has the path's instructions (the test cap aside).
bool cpu_has(VectorPath path);

// The last path of `offered` (in the list's order) that this CPU has and that no
// PathCap rules out; `portable` when none is.
VectorPath best_path(std::span<const VectorPath> offered);

// Tests and benchmarks only: while one lives, best_path takes no path after `highest`, so
// that each path the CPU has can be run in turn. Nests; not for the production code.
class PathCap {
 public:
  explicit PathCap(VectorPath highest);
  ~PathCap();
  PathCap(const PathCap&) = delete;
  PathCap& operator=(const PathCap&) = delete;

 private:
  VectorPath previous_;
};

}  // namespace platform::system
